// Reading the desktop app's single-instance lock (instance_lock.hpp).
#include "backend/linux/instance_lock.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>

#include "backend/linux/families.hpp"

namespace tandrel::backend::linux_ {

std::string instance_lock_path() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    std::string base;
    // Only an absolute path counts; a relative or empty value falls through to HOME.
    if (config && *config == '/') {
        base = config;
    } else {
        const char* home = std::getenv("HOME");
        base = std::string(home && *home ? home : "") + "/.config";
    }
    return base + "/Codex/SingletonLock";
}

std::optional<LockOwner> parse_lock_owner(std::string_view target) {
    // Split at the last dash, since a host name may hold dashes itself: "my-host-4242" gives
    // "my-host" and 4242.
    const auto dash = target.rfind('-');
    if (dash == std::string_view::npos || dash == 0 || dash + 1 == target.size()) return std::nullopt;
    const std::string_view digits = target.substr(dash + 1);
    long pid = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    // The end check rejects trailing text such as "42x"; the INT_MAX bound keeps the later cast to
    // pid_t from changing the number.
    if (ec != std::errc() || end != digits.data() + digits.size() || pid <= 0 || pid > INT_MAX) return std::nullopt;
    return LockOwner{std::string(target.substr(0, dash)), pid};
}

bool instance_lock_held(const std::string& lock, const LinuxInstalledApp& client) {
    char target[512];
    const ssize_t n = readlink(lock.c_str(), target, sizeof target);
    // readlink cuts a long target without an error, so a full buffer counts as cut: a shortened
    // pid could name another process.
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) return false;
    const auto owner = parse_lock_owner(std::string_view(target, static_cast<std::size_t>(n)));
    if (!owner) return false;
    char host[256] = {};
    // The pid means something only on its own host, so an unreadable host name also counts as
    // held.
    if (gethostname(host, sizeof host - 1) != 0 || owner->host != host) return true;
    return runs_program(static_cast<pid_t>(owner->pid), client);
}

}  // namespace tandrel::backend::linux_

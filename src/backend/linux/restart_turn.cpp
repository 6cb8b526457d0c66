// The restart turn's lock and record (restart_turn.hpp).
#include "backend/linux/restart_turn.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string_view>

namespace tandrel::backend::linux_ {

using core::os::RestartRecord;
using core::os::RestartTurn;

namespace {

constexpr std::string_view kMagic = "nurelo-restart 1\n";

std::string variable(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

// A folder of ours that nobody else may write into.
bool private_folder(const std::string& dir) {
    struct stat st {};
    return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Makes `dir` (mode 0700) inside an existing `parent`.
bool make_private(const std::string& parent, const std::string& dir) {
    struct stat st {};
    if (::stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
    return private_folder(dir);
}

class HeldTurn final : public RestartTurn {
public:
    HeldTurn(int fd, std::string folder) : fd_(fd), folder_(std::move(folder)) {}
    ~HeldTurn() override { ::close(fd_); }  // closing gives the flock up
    HeldTurn(const HeldTurn&) = delete;
    HeldTurn& operator=(const HeldTurn&) = delete;

    // Only a holder writes the temporary name, so it has one writer. A note
    // that cannot be written costs a later turn no more than a restart of
    // its own.
    void note(const RestartRecord& record) override {
        const std::string tmp = folder_ + "/restart.state.tmp";
        const int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
        if (out < 0) return;
        const std::string text = std::string(kMagic) + "starts " + std::to_string(record.starts) + "\nstarted " +
                                 std::to_string(record.started) + "\n";
        const bool written = ::write(out, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        ::close(out);
        if (!written || ::rename(tmp.c_str(), (folder_ + "/restart.state").c_str()) != 0) ::unlink(tmp.c_str());
    }

private:
    int fd_;
    std::string folder_;
};

template <class T>
bool number_line(std::string_view& text, std::string_view key, T& value) {
    if (!text.starts_with(key) || text.size() <= key.size() || text[key.size()] != ' ') return false;
    text.remove_prefix(key.size() + 1);
    const auto end = text.find('\n');
    if (end == std::string_view::npos) return false;
    const auto [p, ec] = std::from_chars(text.data(), text.data() + end, value);
    if (ec != std::errc() || p != text.data() + end) return false;
    text.remove_prefix(end + 1);
    return true;
}

}  // namespace

std::optional<std::string> restart_turn_folder() {
    const std::string runtime = variable("XDG_RUNTIME_DIR");
    if (!runtime.empty() && runtime.front() == '/' && private_folder(runtime)) {
        if (make_private(runtime, runtime + "/nurelo")) return runtime + "/nurelo";
        return std::nullopt;
    }
    std::string cache = variable("XDG_CACHE_HOME");
    if (cache.empty() || cache.front() != '/') {
        const std::string home = variable("HOME");
        if (home.empty() || home.front() != '/') return std::nullopt;
        cache = home + "/.cache";
    }
    if (::mkdir(cache.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
    if (make_private(cache, cache + "/nurelo")) return cache + "/nurelo";
    return std::nullopt;
}

std::unique_ptr<RestartTurn> try_restart_turn() {
    const auto folder = restart_turn_folder();
    if (!folder) return std::make_unique<core::os::OpenTurn>();
    const std::string lock = *folder + "/restart.lock";
    const int fd = ::open(lock.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) return std::make_unique<core::os::OpenTurn>();
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::make_unique<core::os::OpenTurn>();
    }
    int taken;
    while ((taken = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (taken == 0) return std::make_unique<HeldTurn>(fd, *folder);
    const bool busy = errno == EWOULDBLOCK;
    ::close(fd);
    if (busy) return nullptr;
    return std::make_unique<core::os::OpenTurn>();
}

RestartRecord restart_record() {
    const auto folder = restart_turn_folder();
    if (!folder) return {};
    const int fd = ::open((*folder + "/restart.state").c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return {};
    char buf[256];
    struct stat st {};
    ssize_t n = -1;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return {};
    std::string_view text(buf, static_cast<std::size_t>(n));
    if (!text.starts_with(kMagic)) return {};
    text.remove_prefix(kMagic.size());
    RestartRecord record;
    if (!number_line(text, "starts", record.starts) || !number_line(text, "started", record.started) || !text.empty())
        return {};
    return record;
}

}  // namespace tandrel::backend::linux_

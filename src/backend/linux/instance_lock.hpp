#pragma once
// The desktop app's single-instance lock, as Chromium keeps it in the app's
// profile (~/.config/Codex, or $XDG_CONFIG_HOME/Codex): SingletonLock, a
// symbolic link whose target is "HOST-PID". A second start reads it and,
// while that process is the app, hands over to it and exits; another host's
// lock makes it refuse to start. A lock whose process is gone, or is not the
// app, is stale: the next start takes it over.
#include <optional>
#include <string>
#include <string_view>

#include "backend/linux/desktop_entry.hpp"

namespace tandrel::backend::linux_ {

// Where the lock lives for this user.
std::string instance_lock_path();

// The lock names a live owner: a process of this host that runs the app's
// own program (families.hpp), or another host, which Chromium does not take
// over either. A lock naming a process that is gone or runs anything else
// (a pid reused after a crash and a reboot) is stale, as Chromium finds it;
// so is no lock, one that is not a link, and one that does not parse.
bool instance_lock_held(const std::string& lock, const LinuxInstalledApp& client);

// "HOST-PID" split; nullopt when the text is not of that form.
struct LockOwner {
    std::string host;
    long pid = 0;
};
std::optional<LockOwner> parse_lock_owner(std::string_view target);

}  // namespace tandrel::backend::linux_

#pragma once
// The desktop app's single-instance lock, as Chromium keeps it in the app's
// profile (~/.config/Codex, or $XDG_CONFIG_HOME/Codex): SingletonLock, a
// symbolic link whose target is "HOST-PID". A second start reads it and,
// while that process lives, hands over to it and exits. A lock whose process
// is gone is stale: the next start takes it over.
#include <optional>
#include <string>
#include <string_view>

namespace tandrel::backend::linux_ {

// Where the lock lives for this user.
std::string instance_lock_path();

// The lock names a live owner: a process of this host that runs (a zombie
// has ended), or another host, which Chromium does not take over either.
// No lock, or one that is not Chromium's, holds nothing.
bool instance_lock_held(const std::string& lock);

// "HOST-PID" split; nullopt when the text is not of that form.
struct LockOwner {
    std::string host;
    long pid = 0;
};
std::optional<LockOwner> parse_lock_owner(std::string_view target);

}  // namespace tandrel::backend::linux_

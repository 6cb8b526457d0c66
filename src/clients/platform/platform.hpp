#pragma once
// Finding, stopping and starting the Codex/ChatGPT desktop client. Every
// operation blocks (up to about ten seconds) and runs on the blocking pool.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/message.hpp"
#include "core/os/workspace.hpp"

namespace tandrel::clients::platform {

inline constexpr std::string_view kBundleId = "com.openai.codex";

// The installed client, found once for a whole command: stopping and starting
// it match and open exactly what was found, never a newer lookup.
core::Result<std::shared_ptr<const core::os::InstalledApp>> find_client(core::os::Workspace& ws);
// As find_client, but where the system lets the Codex files be written with
// no desktop app (Workspace::app_required), none installed is no failure:
// the answer is then null.
core::Result<std::shared_ptr<const core::os::InstalledApp>> find_desktop_client(core::os::Workspace& ws);
// The running applications that belong to the client, in the workspace's
// order: the application itself and helpers nested in it.
std::vector<core::os::Instance> running_clients(core::os::Workspace& ws, const core::os::InstalledApp& client);
// Stops every running instance: asks, forces from 5 s on, gives up at 10 s;
// done once they have gone and the single-instance lock has no live owner.
core::Result<void> stop_client(core::os::Workspace& ws, const core::os::InstalledApp& client);
// Opens the client and waits (up to 10 s) until a new main application runs
// (not one that ran before, to which the start may have handed over);
// returns that process id.
core::Result<std::uint32_t> launch_client(core::os::Workspace& ws, const core::os::InstalledApp& client);

}  // namespace tandrel::clients::platform

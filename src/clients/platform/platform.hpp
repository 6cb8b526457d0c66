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

// A turn at restarting the client. This user's programs restart it one at a
// time, each holding its turn from the stop to the end of the launch, so
// that no stop ends what another one has just started.
struct Turn {
    std::unique_ptr<core::os::RestartTurn> held;
    // The starts our programs had asked for when the turn was asked for.
    std::uint64_t starts_before = 0;
};
// Waits for the turn, up to 30 s: longer than any turn of ours lasts by its
// own limits, so only a holder that is stuck makes it run out.
core::Result<Turn> take_restart_turn(core::os::Workspace& ws);
// launch_client within a turn: the start is noted for the turns after it.
core::Result<std::uint32_t> launch_client(core::os::Workspace& ws, const core::os::InstalledApp& client, Turn& turn);
// Stops the client and starts it again within the turn, which was asked for
// once the files the client is to read were written. A start that another
// program of ours asked for after that, and whose main application still
// runs, has done the restart already: nothing is stopped or started.
core::Result<void> restart_client(core::os::Workspace& ws, const core::os::InstalledApp& client, Turn& turn);

}  // namespace tandrel::clients::platform

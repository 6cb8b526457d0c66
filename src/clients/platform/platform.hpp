#pragma once
// Finding, stopping and starting the Codex/ChatGPT desktop client. Every
// operation blocks (up to about ten seconds) and runs on the blocking pool.
#include <cstdint>
#include <string>
#include <vector>

#include "core/message.hpp"
#include "core/os/workspace.hpp"

namespace tandrel::clients::platform {

// The desktop facilities (core/os/workspace.hpp), by the names client control
// uses.
using core::os::Application;
using core::os::Instance;
using core::os::Located;
using core::os::LookupFailure;
using core::os::make_system_workspace;
using core::os::OpenOutcome;
using core::os::RunningApplication;
using core::os::Wording;
using core::os::Workspace;

inline constexpr std::string_view kBundleId = "com.openai.codex";

// The installed client as found once for a whole command: stopping and
// starting it match and open exactly what was found, never a newer lookup.
struct Client {
    std::string path;  // canonical path as text (invalid UTF-8 replaced by U+FFFD)
    Application app;   // as the workspace located it; compared as raw bytes
};

core::Result<Client> find_client(Workspace& ws);
// The running applications that belong to the client, in the workspace's
// order: the application itself and helpers nested in it.
std::vector<Instance> running_clients(Workspace& ws, const Client& client);
// Stops every running instance: asks, forces from 5 s on, gives up at 10 s.
core::Result<void> stop_client(Workspace& ws, const Client& client);
// Opens the client and waits (up to 10 s) until its main application runs;
// returns that process id.
core::Result<std::uint32_t> launch_client(Workspace& ws, const Client& client);

}  // namespace tandrel::clients::platform

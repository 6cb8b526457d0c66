#pragma once
// Finding, stopping and starting the Codex/ChatGPT desktop client. Every
// operation blocks (up to about ten seconds) and runs on the blocking pool.
#include <cstdint>
#include <string>
#include <vector>

#include "app/message.hpp"
#include "clients/client/workspace.hpp"

namespace tandrel::client::platform {

inline constexpr std::string_view kBundleId = "com.openai.codex";

Result<std::string> find_client(Workspace& ws);
Result<void> stop_client(Workspace& ws, const std::string& client_path);
Result<std::uint32_t> launch_client(Workspace& ws, const std::string& client_path);

}  // namespace tandrel::client::platform

#pragma once
// The text of Codex's config.toml: the relay's own lines and tables, and a
// person's file with them merged in or taken out, every other key and table
// kept. Text only: reading and writing the file is codex.hpp's.
#include <array>
#include <string>
#include <string_view>

#include "core/message.hpp"
#include "clients/files.hpp"

namespace tandrel::clients::codex {

inline constexpr std::array<std::string_view, 5> kModels = {"gpt-6-sol", "gpt-6.1-sol", "gpt-6-astra", "gpt-5.6-sol",
                                                            "gpt-5.6-terra"};

// The one line the reset leaves in config.toml (also part of the full file).
inline constexpr std::string_view kResetConfig = "cli_auth_credentials_store = \"file\"\n";
inline constexpr std::string_view kUnreadableConfig = "Codex 配置不是有效的 TOML，请修复 config.toml 后重试。";

// The complete config.toml for `model`, pointed at `relay_origin`.
core::Result<std::string> codex_config(std::string_view model, std::string_view relay_origin);

// What config.toml held (`before`) with the relay's settings for `model` in
// place and every other key and table kept. With nothing else in it, the
// result is exactly codex_config(model, relay_origin).
core::Result<std::string> merge_config(const files::Snapshot& before, std::string_view model, std::string_view relay_origin);

// What config.toml held with the relay's settings removed and the login kept
// in files. With nothing else in it, the result is exactly kResetConfig.
core::Result<std::string> reset_config(const files::Snapshot& before);

}  // namespace tandrel::clients::codex

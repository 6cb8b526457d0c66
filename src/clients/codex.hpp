#pragma once
// Pointing the Codex client at the relay, and resetting its login: the
// files auth.json and config.toml (whose text codex_config_text.hpp builds)
// and the desktop client restarted.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_state.hpp"
#include "core/message.hpp"
#include "core/services.hpp"
#include "clients/client_action.hpp"
#include "clients/codex_config_text.hpp"
#include "clients/files.hpp"
#include "relay/records.hpp"

namespace tandrel::clients::codex {

inline constexpr std::string_view kTemporaryExtension = "tandrel.tmp";

struct CodexPaths {
    std::filesystem::path auth;    // ~/.codex/auth.json
    std::filesystem::path config;  // ~/.codex/config.toml
};

core::Result<CodexPaths> codex_paths();

// Whether the present config.toml can be merged into for `model`: refused
// early, before the relay is asked for anything.
core::Result<void> check_mergeable(std::string_view model, std::string_view relay_origin);

// Where the reset keeps the bytes of a config.toml that is not TOML: beside
// it, named after it and the time (config.toml.invalid-20261215T004512Z),
// numbered when that name is taken.
std::filesystem::path kept_aside_path(const std::filesystem::path& config, std::chrono::system_clock::time_point now);

// auth.json holding the key, as the client reads it.
core::Result<std::string> auth_json(std::string_view api_key);

// Replaces auth.json and config.toml (merged) as one unit, under the lock of
// the Codex home: on any failure what was changed is put back.
core::Result<void> write_codex(std::string_view api_key, std::string_view model, std::string_view relay_origin);

// Stops the client (through `stop`), deletes auth.json and removes the
// relay's settings from config.toml, both as one unit. A config.toml that is
// not TOML is kept aside (kept_aside_path) and replaced by the reset line.
core::Result<void> reset_login_files(const std::filesystem::path& auth, const std::filesystem::path& config,
                               const std::function<core::Result<void>()>& stop);

// At start: a change of auth.json and config.toml that a killed run left
// half done is put back while the files hold nothing but what it found and
// what it wrote (files::finish_journal). Never waits: a lock held elsewhere
// is a change still under way. A damaged journal, or one whose files were
// written since, is left for the next command to report.
void finish_interrupted_change();

struct EnableResult {
    double balance = 0;
    bool key_created = false;
    relay::AvailableKey key;
    std::optional<std::string> launch_error;
    // A desktop app was found (and restarted, as `launch_error` tells);
    // false when only the command-line tool reads the files.
    bool desktop_client = true;
};

struct ResetLoginResult {
    std::optional<std::string> launch_error;
    bool desktop_client = true;
};

constexpr auto describe(std::type_identity<EnableResult>) {
    return core::record("EnableResult", core::field("balance", &EnableResult::balance),
                        core::field("key_created", &EnableResult::key_created), core::field("key", &EnableResult::key),
                        core::field("launch_error", &EnableResult::launch_error),
                        core::field("desktop_client", &EnableResult::desktop_client));
}
constexpr auto describe(std::type_identity<ResetLoginResult>) {
    return core::record("ResetLoginResult", core::field("launch_error", &ResetLoginResult::launch_error),
                        core::field("desktop_client", &ResetLoginResult::desktop_client));
}

core::Result<EnableResult> enable_codex(const core::Services& sv, core::AppState& state, const ClientActionArgs& args);
core::Result<ResetLoginResult> reset_chatgpt_login(const core::Services& sv);

}  // namespace tandrel::clients::codex

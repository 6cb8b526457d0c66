#pragma once
// What a client is set to now, read from its own files: whether it uses the
// relay, with which key (masked) and which model. Only reads; takes no lock,
// so it can run beside a command that is changing those files.
#include <optional>
#include <string>
#include <string_view>

#include "core/message.hpp"
#include "core/record.hpp"
#include "core/services.hpp"
#include "clients/files.hpp"
#include "relay/models.hpp"
#include "relay/records.hpp"

namespace tandrel::clients::client_config {

inline constexpr std::string_view kUnreadable = "无法读取客户端当前配置。";
inline constexpr std::string_view kBadPlatform = "不支持的客户端平台，请使用 openai 或 anthropic。";

struct ClientConfig {
    bool relay = false;
    std::optional<std::string> preview;  // the key as the key lists show it
    std::optional<std::string> model;
};

constexpr auto describe(std::type_identity<ClientConfig>) {
    return core::record("ClientConfig", core::field("relay", &ClientConfig::relay),
                        core::field("preview", &ClientConfig::preview), core::field("model", &ClientConfig::model));
}

// Where a client sends its requests and with which key, as its files say:
// what a check of its set-up asks the relay with. The key is the secret.
struct ClientTarget {
    enum class Address { none, relay, elsewhere };
    Address address = Address::none;  // none: the client has no files at all
    relay::models::Credentials keys;
    std::optional<std::string> model;
};

// Codex: the provider that config.toml selects (through a `profile` when it
// names one) is `custom` with the relay's base_url, and auth.json holds a key.
// Absent files are an unconfigured client; a file that does not parse is
// kUnreadable.
core::Result<ClientConfig> read_codex(const files::Snapshot& config_toml, const files::Snapshot& auth_json,
                                      std::string_view relay_origin);

// Claude Code: env.ANTHROPIC_BASE_URL is the relay and env.ANTHROPIC_AUTH_TOKEN
// is set.
core::Result<ClientConfig> read_claude(const files::Snapshot& settings_json, std::string_view relay_origin);

struct PlatformArgs {
    std::string platform;
};
constexpr auto describe(std::type_identity<PlatformArgs>) {
    return core::record("PlatformArgs", core::field("platform", &PlatformArgs::platform));
}

// The command: "openai" reads the Codex files, "anthropic" Claude Code's.
core::Result<ClientConfig> get_client_config(const core::Services& sv, const PlatformArgs& args);

// The same files read for their target. Codex sends auth.json's key as a
// bearer token; Claude Code env.ANTHROPIC_AUTH_TOKEN as a bearer token and
// env.ANTHROPIC_API_KEY as x-api-key.
core::Result<ClientTarget> codex_target(const files::Snapshot& config_toml, const files::Snapshot& auth_json,
                                        std::string_view relay_origin);
core::Result<ClientTarget> claude_target(const files::Snapshot& settings_json, std::string_view relay_origin);
core::Result<ClientTarget> client_target(const core::Services& sv, const std::string& platform);

}  // namespace tandrel::clients::client_config

#include "clients/client_config.hpp"

#include <cerrno>
#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include "core/settings.hpp"
#include "core/text.hpp"
#include "clients/claude.hpp"
#include "clients/codex.hpp"
#include "clients/json_file.hpp"
#include "clients/toml_nesting.hpp"
#include "relay/keys.hpp"

namespace tandrel::clients::client_config {

namespace {

// The file's bytes, nothing when it (or a folder on the way) is absent.
core::Result<files::Snapshot> read_if_present(const core::Result<std::filesystem::path>& path) {
    // A path that could not be worked out keeps its own error message; a failed read becomes
    // kUnreadable below.
    if (!path) return std::unexpected(path.error());
    auto bytes = files::read_file(*path);
    if (bytes) return files::Snapshot{std::move(*bytes)};
    if (bytes.error() == ENOENT || bytes.error() == ENOTDIR) return files::Snapshot{};
    return core::err(kUnreadable);
}

// A hand edit that ends the origin with "/" still reaches the relay.
bool is_relay_origin(const std::string* url, std::string_view origin) {
    if (!url) return false;
    std::string_view u = *url;
    if (u.size() == origin.size() + 1 && u.ends_with('/')) u.remove_suffix(1);
    return u == origin;
}

// Blank text counts as unset; other text is returned as it stands, untrimmed.
std::optional<std::string> non_blank(const std::string* text) {
    if (!text || core::text::is_blank(*text)) return std::nullopt;
    return *text;
}

// The key as the key lists show it; the secret itself goes no further.
std::optional<std::string> preview_of(const std::optional<std::string>& key) {
    if (!key) return std::nullopt;
    relay::ApiKey shown;
    shown.key = *key;
    return relay::available(shown).preview;
}

// The pointer leads into `object` and is valid only while that lives unchanged; null means the
// member is absent or not a string.
const std::string* string_member(const nlohmann::json& object, const char* name) {
    auto it = object.find(name);
    return it != object.end() ? it->get_ptr<const std::string*>() : nullptr;
}

// What the line shows of a target: set up for the relay only with the
// bearer token that enable_codex and configure_claude write.
core::Result<ClientConfig> shown(core::Result<ClientTarget> target) {
    if (!target) return std::unexpected(target.error());
    ClientConfig answer;
    answer.relay = target->address == ClientTarget::Address::relay && target->keys.bearer;
    answer.preview = preview_of(target->keys.bearer);
    answer.model = std::move(target->model);
    return answer;
}

}  // namespace

core::Result<ClientTarget> codex_target(const files::Snapshot& config_toml, const files::Snapshot& auth_json,
                                        std::string_view relay_origin) {
    toml::table config;
    if (config_toml) {
        if (toml_nesting(*config_toml) > kMaxTomlNesting) return core::err(kUnreadable);
        try {
            config = toml::parse(*config_toml);
        } catch (...) {
            return core::err(kUnreadable);
        }
    }
    ClientTarget target;
    if (auth_json) {
        auto auth = read_json_object(*auth_json);
        if (!auth) return core::err(kUnreadable);
        target.keys.bearer = non_blank(string_member(*auth, "OPENAI_API_KEY"));
    }

    // A profile that the file selects overrides the top-level provider and
    // model. One it names but does not hold makes the client refuse the file.
    const toml::table* profile = nullptr;
    bool profile_missing = false;
    if (const auto* chosen = config.get("profile")) {
        const auto* name = chosen->as_string();
        profile = name ? config["profiles"][name->get()].as_table() : nullptr;
        profile_missing = profile == nullptr;
    }
    auto setting = [&](std::string_view name) -> const std::string* {
        if (profile && profile->contains(name)) {
            const auto* v = profile->get_as<std::string>(name);
            return v ? &v->get() : nullptr;
        }
        const auto* v = config.get_as<std::string>(name);
        return v ? &v->get() : nullptr;
    };

    const std::string* provider = setting("model_provider");
    const auto* base_url = config["model_providers"]["custom"]["base_url"].as_string();
    if (!profile_missing && provider && *provider == "custom" &&
        is_relay_origin(base_url ? &base_url->get() : nullptr, relay_origin))
        target.address = ClientTarget::Address::relay;
    else if (config_toml || auth_json)
        target.address = ClientTarget::Address::elsewhere;
    target.model = non_blank(setting("model"));
    return target;
}

core::Result<ClientConfig> read_codex(const files::Snapshot& config_toml, const files::Snapshot& auth_json,
                                      std::string_view relay_origin) {
    return shown(codex_target(config_toml, auth_json, relay_origin));
}

core::Result<ClientTarget> claude_target(const files::Snapshot& settings_json, std::string_view relay_origin) {
    ClientTarget target;
    if (!settings_json) return target;
    auto doc = read_json_object(*settings_json);
    if (!doc) return core::err(kUnreadable);

    const nlohmann::json no_env = nlohmann::json::object();
    const nlohmann::json* env = &no_env;
    if (auto it = doc->find("env"); it != doc->end()) {
        if (!it->is_object()) return core::err(kUnreadable);
        env = &*it;
    }
    target.address = is_relay_origin(string_member(*env, "ANTHROPIC_BASE_URL"), relay_origin)
                         ? ClientTarget::Address::relay
                         : ClientTarget::Address::elsewhere;
    target.keys.bearer = non_blank(string_member(*env, "ANTHROPIC_AUTH_TOKEN"));
    target.keys.api_key = non_blank(string_member(*env, "ANTHROPIC_API_KEY"));
    // The environment's model wins over the setting, as in Claude Code.
    target.model = non_blank(string_member(*env, "ANTHROPIC_MODEL"));
    if (!target.model) target.model = non_blank(string_member(*doc, "model"));
    return target;
}

core::Result<ClientConfig> read_claude(const files::Snapshot& settings_json, std::string_view relay_origin) {
    return shown(claude_target(settings_json, relay_origin));
}

core::Result<ClientTarget> client_target(const core::Services& sv, const std::string& platform) {
    const std::string& origin = sv.settings.relay_origin;
    if (platform == relay::kPlatformOpenAI) {
        auto paths = codex::codex_paths();
        if (!paths) return std::unexpected(paths.error());
        auto config = read_if_present(paths->config);
        if (!config) return std::unexpected(config.error());
        auto auth = read_if_present(paths->auth);
        if (!auth) return std::unexpected(auth.error());
        return codex_target(*config, *auth, origin);
    }
    if (platform == relay::kPlatformAnthropic) {
        auto settings = read_if_present(claude::settings_path());
        if (!settings) return std::unexpected(settings.error());
        return claude_target(*settings, origin);
    }
    return core::err(kBadPlatform);
}

core::Result<ClientConfig> get_client_config(const core::Services& sv, const PlatformArgs& args) {
    return shown(client_target(sv, args.platform));
}

}  // namespace tandrel::clients::client_config

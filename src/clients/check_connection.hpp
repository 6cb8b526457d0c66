#pragma once
// Does a client's set-up work? The relay's model list asked with the key
// the client sends (or with a key of the account), as the client would ask
// it: whether the relay takes the key and which of the accepted models it
// serves. Only the relay is ever asked; a client pointed elsewhere is
// reported, not checked.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_state.hpp"
#include "core/message.hpp"
#include "core/record.hpp"
#include "core/services.hpp"

namespace tandrel::clients::check_connection {

// Outcomes besides the relay's own (relay/models.hpp).
inline constexpr std::string_view kNotRelay = "not_relay";
inline constexpr std::string_view kNotConfigured = "not_configured";

// The accepted models in the order the page offers them, its default first.
inline constexpr std::array<std::string_view, 5> kCodexPageOrder = {"gpt-6.1-sol", "gpt-6-sol", "gpt-6-astra",
                                                                    "gpt-5.6-sol", "gpt-5.6-terra"};

struct ConnectionCheck {
    std::string outcome;
    std::optional<std::int64_t> status;
    std::optional<std::int64_t> latency_ms;
    std::optional<std::string> model;  // the model checked
    std::optional<bool> model_served;  // whether the relay lists it for the key
    std::vector<std::string> served_models;  // the accepted models it lists, in the page's order
    std::optional<std::string> proxy;  // unreachable through this proxy (host:port)
};

constexpr auto describe(std::type_identity<ConnectionCheck>) {
    return core::record("ConnectionCheck", core::field("outcome", &ConnectionCheck::outcome),
                        core::field("status", &ConnectionCheck::status),
                        core::field("latency_ms", &ConnectionCheck::latency_ms),
                        core::field("model", &ConnectionCheck::model),
                        core::field("model_served", &ConnectionCheck::model_served),
                        core::field("served_models", &ConnectionCheck::served_models),
                        core::field("proxy", &ConnectionCheck::proxy));
}

// `platform` "openai" (Codex) or "anthropic" (Claude Code). Without `key_id`:
// what the client's files say now (address, key, model), read as
// get_client_config reads them; needs no session. With `key_id`: that key of
// the account, which must serve the platform, and `model` (optional) as the
// model to check.
struct CheckArgs {
    std::string platform;
    std::optional<std::int64_t> key_id = std::nullopt;
    std::optional<std::string> model = std::nullopt;
};
constexpr auto describe(std::type_identity<CheckArgs>) {
    return core::record("CheckArgs", core::field("platform", &CheckArgs::platform),
                        core::field("keyId", &CheckArgs::key_id), core::field("model", &CheckArgs::model));
}

core::Result<ConnectionCheck> check_connection(const core::Services& sv, core::AppState& state, const CheckArgs& args);

}  // namespace tandrel::clients::check_connection

/*
 * Runs one connection check along one of two paths and reports it as a ConnectionCheck. With a key
 * id, the model is validated and the account's key resolved using the session token; without one,
 * the address, keys and model come from the client's own files and the session is not touched.
 * Both paths end in the same request and the same reading of its answer. A client target that is
 * not on the relay, or has no usable key, is answered before an HTTP client is even created.
 */
#include "clients/check_connection.hpp"

#include <algorithm>
#include <span>

#include "clients/claude.hpp"
#include "clients/client_config.hpp"
#include "clients/codex.hpp"
#include "relay/http.hpp"
#include "relay/keys.hpp"
#include "relay/models.hpp"

namespace tandrel::clients::check_connection {

namespace {

using relay::models::Credentials;
using relay::models::Form;

// Asks the relay and reads its answer against the platform's models.
ConnectionCheck ask(relay::HttpClient& client, const core::Settings& settings, std::string_view platform,
                    const Credentials& keys, std::optional<std::string> model) {
    // Every platform other than OpenAI falls to the Anthropic side here, which holds because
    // check_connection has already rejected all but these two.
    const bool openai = platform == relay::kPlatformOpenAI;
    std::vector<std::string> wanted;
    if (openai) wanted.assign(kCodexPageOrder.begin(), kCodexPageOrder.end());
    else wanted.assign(claude::kModels.begin(), claude::kModels.end());
    const std::size_t accepted = wanted.size();
    // The checked model goes last, after the accepted ones, even if it repeats one of them. For
    // Codex with a model, accepted is 5, wanted has 6 entries, and the model's own flag is
    // listed[5].
    if (model) wanted.push_back(*model);

    auto answer = relay::models::ask(client, settings, openai ? Form::openai : Form::anthropic, keys, wanted);
    ConnectionCheck check;
    check.outcome = std::move(answer.outcome);
    check.status = answer.status;
    check.latency_ms = answer.latency_ms;
    check.model = std::move(model);
    check.proxy = std::move(answer.proxy);
    // The flags are matched to the names by position, so an answer of another length is not read:
    // served_models stays empty and model_served unset, which means unknown rather than false.
    if (answer.listed.size() == wanted.size()) {
        for (std::size_t i = 0; i < accepted; ++i)
            if (answer.listed[i]) check.served_models.push_back(wanted[i]);
        if (check.model) check.model_served = answer.listed.back();
    }
    return check;
}

ConnectionCheck without_request(std::string_view outcome, std::optional<std::string> model) {
    ConnectionCheck check;
    check.outcome = outcome;
    check.model = std::move(model);
    return check;
}

// The model to check with a key of the account: one the client accepts,
// as its main action checks it.
core::Result<std::optional<std::string>> chosen_model(std::string_view platform, const std::optional<std::string>& model,
                                                      std::string_view relay_origin) {
    // No model is valid input; the check then leaves model_served unset.
    if (!model) return std::optional<std::string>{};
    if (platform == relay::kPlatformOpenAI) {
        if (auto valid = codex::codex_config(*model, relay_origin); !valid) return std::unexpected(valid.error());
        return model;
    }
    // The trimmed copy is both validated and returned, so surrounding blanks never reach the
    // comparison with the relay's list.
    std::string trimmed = claude::trim(*model);
    if (auto valid = claude::validate_model(trimmed); !valid) return std::unexpected(valid.error());
    return std::optional<std::string>(std::move(trimmed));
}

}  // namespace

core::Result<ConnectionCheck> check_connection(const core::Services& sv, core::AppState& state, const CheckArgs& args) {
    const auto& [platform, key_id, model] = args;
    if (platform != relay::kPlatformOpenAI && platform != relay::kPlatformAnthropic)
        return core::err(client_config::kBadPlatform);

    if (key_id) {
        auto checked_model = chosen_model(platform, model, sv.settings.relay_origin);
        if (!checked_model) return std::unexpected(checked_model.error());
        auto token = state.copy_token();
        if (!token) return std::unexpected(token.error());
        relay::HttpClient client(sv.settings);
        auto key = relay::resolve_account_key(client, *token, platform, *key_id);
        if (!key) return std::unexpected(key.error());
        // What enable_codex and configure_claude write is sent as a bearer token.
        return ask(client, sv.settings, platform, Credentials{key->key, std::nullopt}, std::move(*checked_model));
    }

    auto target = client_config::client_target(sv, platform);
    if (!target) return std::unexpected(target.error());
    using Address = client_config::ClientTarget::Address;
    // Nothing is sent unless the client itself would send it to the relay.
    if (target->address == Address::elsewhere) return without_request(kNotRelay, std::move(target->model));
    const auto& keys = target->keys;
    // At least one key must be present, and each one present must pass: a good bearer token beside
    // an unsendable API key still counts as not configured.
    const bool sendable = (keys.bearer || keys.api_key) &&
                          (!keys.bearer || relay::models::sendable_key(*keys.bearer)) &&
                          (!keys.api_key || relay::models::sendable_key(*keys.api_key));
    if (target->address == Address::none || !sendable) return without_request(kNotConfigured, std::move(target->model));
    relay::HttpClient client(sv.settings);
    return ask(client, sv.settings, platform, keys, std::move(target->model));
}

}  // namespace tandrel::clients::check_connection

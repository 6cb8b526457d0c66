#include "relay/session.hpp"

#include "relay/http.hpp"

namespace tandrel::relay {

// Shared by login and restore_session: a token counts as working when this answer decodes as an
// Account.
core::Result<Account> get_account(HttpClient& client, const std::string& token) {
    Request request;
    request.method = "GET";
    request.path = "/auth/me";
    request.token = token;
    return request_json<Account>(client, request);
}

core::Result<Account> login(const core::Services& sv, core::AppState& state, const LoginArgs& args) {
    const auto& [email, password, remember_credentials] = args;
    HttpClient client(sv.settings);

    // Sent exactly as typed: the service decides what a valid address is.
    Request request;
    request.method = "POST";
    request.path = "/auth/login";
    request.body = to_body(LoginRequest{email, password});
    auto signed_in = request_json<LoginResponse>(client, request);
    if (!signed_in) return std::unexpected(signed_in.error());
    const std::string& token = signed_in->access_token;

    // Nothing is stored before the token has proved itself.
    auto account = get_account(client, token);
    if (!account) return std::unexpected(account.error());

    if (auto saved = storage::save(sv.keychain, storage::kSessionItem, storage::Session{token}); !saved)
        return std::unexpected(saved.error());
    auto remembered = remember_credentials
                          ? storage::save(sv.keychain, storage::kCredentialsItem,
                                          storage::SavedCredentials{email, password})
                          : storage::clear_saved_credentials(sv.keychain);
    if (!remembered) return std::unexpected(remembered.error());

    if (auto stored = state.store_token(token); !stored) return std::unexpected(stored.error());
    return std::move(*account);
}

core::Result<std::optional<Account>> restore_session(const core::Services& sv, core::AppState& state) {
    auto stored = storage::load<storage::Session>(sv.keychain, storage::kSessionItem);
    if (!stored) return std::unexpected(stored.error());
    // No stored session is a normal answer, not an error: the caller gets an empty optional and no
    // request is sent.
    if (!*stored) return std::optional<Account>();
    const std::string& token = (*stored)->access_token;

    HttpClient client(sv.settings);
    auto account = get_account(client, token);
    if (!account) {
        // Whatever the reason (rejected, unreachable, unreadable), the stored
        // session is dropped and the user signs in again.
        if (auto removed = storage::remove(sv.keychain, storage::kSessionItem); !removed)
            return std::unexpected(removed.error());
        return std::optional<Account>();
    }

    // The token is already in the keychain, so only the app state needs it.
    if (auto kept = state.store_token(token); !kept) return std::unexpected(kept.error());
    return std::optional<Account>(std::move(*account));
}

core::Result<void> logout(const core::Services& sv, core::AppState& state) {
    // Both keychain items go before the token in memory, and the first failure ends the call with
    // that token still set. An item that is already absent counts as removed, so logout can be
    // repeated after a partial failure.
    if (auto removed = storage::remove(sv.keychain, storage::kSessionItem); !removed) return removed;
    if (auto removed = storage::clear_saved_credentials(sv.keychain); !removed) return removed;
    return state.clear_token();
}

core::Result<std::optional<storage::SavedCredentials>> get_saved_credentials(const core::Services& sv) {
    return storage::load<storage::SavedCredentials>(sv.keychain, storage::kCredentialsItem);
}

core::Result<void> forget_saved_credentials(const core::Services& sv) { return storage::clear_saved_credentials(sv.keychain); }

}  // namespace tandrel::relay

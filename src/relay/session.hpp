#pragma once
// The sign-in life cycle commands.
#include <optional>
#include <string>

#include "app/app_state.hpp"
#include "app/message.hpp"
#include "app/services.hpp"
#include "relay/records.hpp"
#include "relay/storage.hpp"

namespace tandrel::relay {

Result<Account> login(const Services& sv, AppState& state, const std::string& email, const std::string& password,
                      bool remember_credentials);
Result<std::optional<Account>> restore_session(const Services& sv, AppState& state);
Result<void> logout(const Services& sv, AppState& state);
Result<std::optional<storage::SavedCredentials>> get_saved_credentials(const Services& sv);
Result<void> forget_saved_credentials(const Services& sv);

}  // namespace tandrel::relay

namespace tandrel::relay {
class HttpClient;
// GET /auth/me with the token: proves the token works and reads the balance.
Result<Account> get_account(HttpClient& client, const std::string& token);
}  // namespace tandrel::relay

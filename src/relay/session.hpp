#pragma once
// The sign-in life cycle commands.
#include <optional>
#include <string>

#include "core/app_state.hpp"
#include "core/message.hpp"
#include "core/record.hpp"
#include "core/services.hpp"
#include "relay/records.hpp"
#include "relay/storage.hpp"

namespace tandrel::relay {

struct LoginArgs {
    std::string email;
    std::string password;
    bool remember_credentials = false;
};
constexpr auto describe(std::type_identity<LoginArgs>) {
    return core::record("LoginArgs", core::field("email", &LoginArgs::email),
                        core::field("password", &LoginArgs::password),
                        core::field("rememberCredentials", &LoginArgs::remember_credentials));
}

core::Result<Account> login(const core::Services& sv, core::AppState& state, const LoginArgs& args);
core::Result<std::optional<Account>> restore_session(const core::Services& sv, core::AppState& state);
core::Result<void> logout(const core::Services& sv, core::AppState& state);
core::Result<std::optional<storage::SavedCredentials>> get_saved_credentials(const core::Services& sv);
core::Result<void> forget_saved_credentials(const core::Services& sv);

}  // namespace tandrel::relay

namespace tandrel::relay {
class HttpClient;
// GET /auth/me with the token: proves the token works and reads the balance.
core::Result<Account> get_account(HttpClient& client, const std::string& token);
}  // namespace tandrel::relay

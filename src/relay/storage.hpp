#pragma once
// The three records kept between runs, each one item of the system keychain
// under the service "com.nurelo.tandrel".
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/message.hpp"
#include "core/os/keychain.hpp"
#include "core/record.hpp"

namespace tandrel::relay::storage {

inline constexpr std::string_view kService = "com.nurelo.tandrel";

struct Session {
    std::string access_token;
};

struct SavedCredentials {
    std::string email;
    std::string password;
};

// The form handed to the page and kept in the keychain: "email" then "password".
constexpr auto describe(std::type_identity<SavedCredentials>) {
    return core::record("SavedCredentials", core::field("email", &SavedCredentials::email),
                        core::field("password", &SavedCredentials::password));
}

struct ProvisionedKey {
    std::int64_t id = 0;
    std::string secret;
    std::optional<std::int64_t> group_id;
};

// Item names.
inline constexpr std::string_view kSessionItem = "session";
inline constexpr std::string_view kCredentialsItem = "credentials";
inline constexpr std::string_view kProvisioningItem = "provisioning";

// No value: nothing stored under that name.
template <class T>
core::Result<std::optional<T>> load(core::os::Keychain& keychain, std::string_view item);
template <class T>
core::Result<void> save(core::os::Keychain& keychain, std::string_view item, const T& record);
core::Result<void> remove(core::os::Keychain& keychain, std::string_view item);
// The remove of "credentials".
core::Result<void> clear_saved_credentials(core::os::Keychain& keychain);

}  // namespace tandrel::relay::storage

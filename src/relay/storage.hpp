#pragma once
// The three records kept between runs, each one item of the system keychain
// under the service "com.nurelo.tandrel".
#include <cstddef>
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

// What configure_claude replaced in Claude Code's settings.json, kept so that
// restore_claude can put it back. It can hold the user's own secrets (an API
// key, a gateway token), so it lives only here, never in a file.
struct ClaudePrevious {
    bool had_env = false;                            // settings.json had an "env" object
    nlohmann::json env = nlohmann::json::object();   // the replaced env members that were there
    std::optional<nlohmann::json> model;             // the top-level "model", when there was one
};

inline constexpr std::string_view kClaudePreviousItem = "claude-previous";
// Far more than the few members it holds; anything larger is not ours.
inline constexpr std::size_t kMaxClaudePreviousBytes = 64 * 1024;
inline constexpr std::string_view kClaudePreviousDamaged = "保存的原 Claude Code 配置已损坏，未作任何更改。";

// No value: nothing kept. A record that is not one, or is larger than the
// bound, is kClaudePreviousDamaged and stays in the keychain.
core::Result<std::optional<ClaudePrevious>> load_claude_previous(core::os::Keychain& keychain);
core::Result<void> save_claude_previous(core::os::Keychain& keychain, const ClaudePrevious& record);

// No value: nothing stored under that name.
template <class T>
core::Result<std::optional<T>> load(core::os::Keychain& keychain, std::string_view item);
template <class T>
core::Result<void> save(core::os::Keychain& keychain, std::string_view item, const T& record);
core::Result<void> remove(core::os::Keychain& keychain, std::string_view item);
// The remove of "credentials".
core::Result<void> clear_saved_credentials(core::os::Keychain& keychain);

}  // namespace tandrel::relay::storage

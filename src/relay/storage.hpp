#pragma once
// The three records kept between runs, each one item of the system keychain
// under the service "com.nurelo.tandrel".
#include <cstddef>
#include <cstdint>
#include <functional>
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

// What configure_claude replaced in one Claude Code settings.json, kept so
// that restore_claude can put it back. It can hold the user's own secrets
// (an API key, a gateway token), so it lives only here, never in a file.
struct ClaudePrevious {
    bool had_env = false;                            // settings.json had an "env" object
    nlohmann::json env = nlohmann::json::object();   // the replaced env members that were there
    std::optional<nlohmann::json> model;             // the top-level "model", when there was one
};

// The one record of earlier versions, which kept a single record for
// whichever settings file they were pointed at.
inline constexpr std::string_view kClaudePreviousItem = "claude-previous";
// The item of the record kept for the settings file at `canonical_path`:
// "claude-previous:" and the path, readable where it is valid UTF-8, with
// '%', control characters and every byte of an ill-formed sequence written
// as %XX, so that each path has an item of its own.
std::string claude_previous_item(std::string_view canonical_path);

// Far more than the few members it holds; anything larger is not ours.
inline constexpr std::size_t kMaxClaudePreviousBytes = 64 * 1024;
inline constexpr std::size_t kMaxClaudePreviousNesting = 64;
inline constexpr std::string_view kClaudePreviousDamaged = "保存的原 Claude Code 配置已损坏，未作任何更改。";
inline constexpr std::string_view kClaudePreviousTooLarge =
    "原 Claude Code 配置过大或嵌套过深，无法保存以便恢复，未作任何更改。";

// The record's text read as JSON by the caller, so that its numbers can
// keep the spelling they were stored with; none when it cannot be.
using ReadRecordJson = std::function<std::optional<nlohmann::json>(std::string_view text)>;
// The record's text as written by the JSON writer, turned into the text to
// store (numbers spelled as they were in the file); none when it cannot be.
using SpellRecord = std::function<std::optional<std::string>(const std::string& text)>;

// No value: nothing kept under `item`. A record that is not one, or passes a
// bound, is kClaudePreviousDamaged and stays in the keychain.
core::Result<std::optional<ClaudePrevious>> load_claude_previous(core::os::Keychain& keychain, std::string_view item,
                                                                 const ReadRecordJson& read_json = {});
// A record that load_claude_previous would refuse (too large, nested too
// deep) is not stored: kClaudePreviousTooLarge, and the keychain is untouched.
core::Result<void> save_claude_previous(core::os::Keychain& keychain, std::string_view item,
                                        const ClaudePrevious& record, const SpellRecord& spell = {});

// No value: nothing stored under that name.
template <class T>
core::Result<std::optional<T>> load(core::os::Keychain& keychain, std::string_view item);
template <class T>
core::Result<void> save(core::os::Keychain& keychain, std::string_view item, const T& record);
core::Result<void> remove(core::os::Keychain& keychain, std::string_view item);
// The remove of "credentials".
core::Result<void> clear_saved_credentials(core::os::Keychain& keychain);

}  // namespace tandrel::relay::storage

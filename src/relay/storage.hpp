#pragma once
// The three records kept between runs, each one item of the system keychain
// under the service "com.nurelo.tandrel".
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/message.hpp"

namespace tandrel::relay::storage {

inline constexpr std::string_view kService = "com.nurelo.tandrel";

// The keychain's failure messages, each with "{}" where the status code goes.
// Each backend names its own platform's facility. The last two, where a
// backend has them, replace the operation's message for one status:
// `not_running` for kServiceNotRunning (any operation), `no_default` for
// kNoDefaultKeychain (a save).
struct KeychainTexts {
    std::string_view read_failed;
    std::string_view save_failed;
    std::string_view remove_failed;
    std::string_view not_running = {};
    std::string_view no_default = {};
};

inline constexpr KeychainTexts kMacOSKeychainTexts{
    "无法读取 macOS 钥匙串（{}），请解锁钥匙串并允许访问。",
    "无法保存到 macOS 钥匙串（{}），请解锁钥匙串并允许访问。",
    "无法清除 macOS 钥匙串凭据（{}）。",
    {},
    {},
};

// Whether a locked keychain may be unlocked by asking the person (the
// window), or must answer at once (the headless mode).
enum class Interaction { never, prompt };

// SecItem-style keychain of generic-password items. Every call answers an
// OSStatus-like code: 0 success, and the negative codes below.
class Keychain {
public:
    static constexpr std::int32_t kSuccess = 0;
    static constexpr std::int32_t kItemNotFound = -25300;
    static constexpr std::int32_t kDuplicateItem = -25299;
    static constexpr std::int32_t kNotAvailable = -25291;
    static constexpr std::int32_t kUserCanceled = -128;
    static constexpr std::int32_t kInteractionNotAllowed = -25308;
    static constexpr std::int32_t kOther = -25293;
    // No keychain service runs at all (errSecServiceNotAvailable), as
    // opposed to one that does not answer in time (kNotAvailable).
    static constexpr std::int32_t kServiceNotRunning = -67585;
    // The keychain has no default collection to add to (errSecNoDefaultKeychain).
    static constexpr std::int32_t kNoDefaultKeychain = -25307;

    virtual ~Keychain() = default;
    virtual std::int32_t copy_matching(std::string_view service, std::string_view account, std::string& data) = 0;
    virtual std::int32_t add(std::string_view service, std::string_view account, std::string_view data) = 0;
    virtual std::int32_t update(std::string_view service, std::string_view account, std::string_view data) = 0;
    virtual std::int32_t remove(std::string_view service, std::string_view account) = 0;
    virtual const KeychainTexts& texts() const { return kMacOSKeychainTexts; }
};

// The system keychain, defined by the backend the build chose.
std::unique_ptr<Keychain> make_system_keychain(Interaction interaction = Interaction::never);

struct Session {
    std::string access_token;
};

struct SavedCredentials {
    std::string email;
    std::string password;
};

// The form handed to the page and kept in the keychain: "email" then "password".
void to_json(nlohmann::ordered_json& j, const SavedCredentials& c);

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
core::Result<std::optional<T>> load(Keychain& keychain, std::string_view item);
template <class T>
core::Result<void> save(Keychain& keychain, std::string_view item, const T& record);
core::Result<void> remove(Keychain& keychain, std::string_view item);
// The remove of "credentials".
core::Result<void> clear_saved_credentials(Keychain& keychain);

}  // namespace tandrel::relay::storage

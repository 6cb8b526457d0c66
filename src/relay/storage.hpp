#pragma once
// The three records kept between runs, each one item of the system keychain
// under the service "com.nurelo.tandrel".
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "app/message.hpp"

namespace tandrel::storage {

inline constexpr std::string_view kService = "com.nurelo.tandrel";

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

    virtual ~Keychain() = default;
    virtual std::int32_t copy_matching(std::string_view service, std::string_view account, std::string& data) = 0;
    virtual std::int32_t add(std::string_view service, std::string_view account, std::string_view data) = 0;
    virtual std::int32_t update(std::string_view service, std::string_view account, std::string_view data) = 0;
    virtual std::int32_t remove(std::string_view service, std::string_view account) = 0;
};

// The Secret Service keychain of this desktop.
std::unique_ptr<Keychain> make_system_keychain();

struct Session {
    std::string access_token;
};

struct SavedCredentials {
    std::string email;
    std::string password;
};

// The form handed to the page: "email" then "password".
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
Result<std::optional<T>> load(Keychain& keychain, std::string_view item);
template <class T>
Result<void> save(Keychain& keychain, std::string_view item, const T& record);
Result<void> remove(Keychain& keychain, std::string_view item);
// The same operation as remove of "credentials", under both of its names.
Result<void> clear_saved_credentials(Keychain& keychain);
inline Result<void> forget_saved_credentials(Keychain& keychain) { return clear_saved_credentials(keychain); }

}  // namespace tandrel::storage

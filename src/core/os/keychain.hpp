#pragma once
// The system keychain, SecItem-style: generic-password items found by service
// and account. One implementation per operating system, in its backend
// (src/backend/<os>); the records kept in it are the relay's (relay/storage.hpp).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tandrel::core::os {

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

// Whether a locked keychain may be unlocked by asking the person (the
// window), or must answer at once (the headless mode).
enum class Interaction { never, prompt };

// Every call answers an OSStatus-like code: 0 success, and the negative codes
// below.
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

    // No record of ours comes near this; anything larger was put there by
    // someone else. copy_matching may hand an item past it over cut short
    // at one byte more, which its reader refuses unread.
    static constexpr std::size_t kMaxItemBytes = std::size_t{64} << 10;

    virtual ~Keychain() = default;
    virtual std::int32_t copy_matching(std::string_view service, std::string_view account, std::string& data) = 0;
    virtual std::int32_t add(std::string_view service, std::string_view account, std::string_view data) = 0;
    virtual std::int32_t update(std::string_view service, std::string_view account, std::string_view data) = 0;
    virtual std::int32_t remove(std::string_view service, std::string_view account) = 0;
    // The messages, in the words of this system.
    virtual const KeychainTexts& texts() const = 0;
};

// The system keychain, defined by the backend the build chose.
std::unique_ptr<Keychain> make_system_keychain(Interaction interaction = Interaction::never);

}  // namespace tandrel::core::os

#pragma once
// The Secret Service keychain (GNOME Keyring, KWallet) behind the SecItem-style
// interface. One connection serves the whole process, and one call runs at a
// time, so two calls never raise two unlock prompts.
//
// A locked collection is unlocked through the service's own prompt only when
// the keychain may ask (the window); otherwise it answers
// kInteractionNotAllowed. A dismissed prompt answers kUserCanceled. A missing
// bus or service answers kNotAvailable, and so does a service that gives no
// answer within `deadline` (or, while its prompt is up, within
// `prompt_deadline`).
#include <chrono>
#include <memory>

#include "relay/storage.hpp"

namespace tandrel::backend::linux_ {

inline constexpr std::chrono::milliseconds kSecretServiceDeadline{20000};
// Long enough for a person to find and type the keyring password.
inline constexpr std::chrono::milliseconds kUnlockPromptDeadline{300000};

std::unique_ptr<relay::storage::Keychain> make_secret_service_keychain(
    std::chrono::milliseconds deadline = kSecretServiceDeadline,
    relay::storage::Interaction interaction = relay::storage::Interaction::never,
    std::chrono::milliseconds prompt_deadline = kUnlockPromptDeadline);

// The Linux wording of the keychain messages.
extern const relay::storage::KeychainTexts kSecretServiceTexts;

}  // namespace tandrel::backend::linux_

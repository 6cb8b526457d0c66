#pragma once
// The Secret Service keychain (GNOME Keyring, KWallet, KeePassXC) behind the
// SecItem-style interface. One connection serves the whole process, and one
// call runs at a time, so two calls never raise two unlock prompts.
//
// A locked collection is unlocked through the service's own prompt only when
// the keychain may ask (the window); otherwise it answers
// kInteractionNotAllowed. Likewise a default collection that does not exist
// yet is created through the service's CreateCollection and its prompt only
// when the keychain may ask; otherwise it answers kNoDefaultKeychain. Where
// the keychain may ask and some collection is locked, a search waits as long
// as a prompt (a provider such as KeePassXC answers it only after its own
// unlock dialog). A dismissed prompt answers kUserCanceled. A bus with no
// Secret Service to reach or start (or no bus) answers kServiceNotRunning; a
// service that gives no answer within `deadline` (or, while its prompt or
// unlock dialog may be up, within `prompt_deadline`), or goes away during a
// call, answers kNotAvailable.
#include <chrono>
#include <memory>

#include "core/os/keychain.hpp"

namespace tandrel::backend::linux_ {

inline constexpr std::chrono::milliseconds kSecretServiceDeadline{20000};
// Long enough for a person to find and type the keyring password.
inline constexpr std::chrono::milliseconds kUnlockPromptDeadline{300000};

std::unique_ptr<core::os::Keychain> make_secret_service_keychain(
    std::chrono::milliseconds deadline = kSecretServiceDeadline,
    core::os::Interaction interaction = core::os::Interaction::never,
    std::chrono::milliseconds prompt_deadline = kUnlockPromptDeadline);

}  // namespace tandrel::backend::linux_

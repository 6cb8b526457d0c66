#pragma once
// The Secret Service keychain (GNOME Keyring, KWallet) behind the SecItem-style
// interface. It never asks the user anything: a locked collection answers
// kInteractionNotAllowed, a missing bus or service kNotAvailable, and a call
// that gets no answer within `deadline` gives up.
#include <chrono>
#include <memory>

#include "relay/storage.hpp"

namespace tandrel::storage {

inline constexpr std::chrono::milliseconds kSecretServiceDeadline{20000};

std::unique_ptr<Keychain> make_secret_service_keychain(std::chrono::milliseconds deadline = kSecretServiceDeadline);

}  // namespace tandrel::storage

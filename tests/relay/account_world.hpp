#pragma once
// What the keychain tests need from the private world that
// tests/support/test-session.sh builds, and the guards that keep them away from a
// real keyring.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "relay/storage.hpp"
#include "support/private_world.hpp"

namespace tandrel::test {

// Empty when the real keyring may be used here; otherwise why not. Besides the
// private world, an unlocked keyring must answer.
std::string keyring_unavailable_reason(const char* wanted_kind = "unlocked");

// Skips the current test unless the private world with a keyring of that kind
// is present ("unlocked", "none").
#define REQUIRE_KEYRING_WORLD(kind)                                                             \
    do {                                                                                        \
        if (auto why = ::tandrel::test::keyring_unavailable_reason(kind); !why.empty())         \
            GTEST_SKIP() << why;                                                                \
    } while (0)

// Items of this program in the keyring, looked up behind the keychain's back.
struct StoredItem {
    std::string path;
    std::string label;
    std::map<std::string, std::string> attributes;
};
std::vector<StoredItem> stored_items(const std::string& account);

// Locks the default collection through the Secret Service (no prompt).
void lock_default_collection();

// Removes this program's three items, so every test starts from a first run.
void clear_program_items(core::os::Keychain& keychain);

}  // namespace tandrel::test

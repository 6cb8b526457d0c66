#pragma once
// What the keychain tests need from the private world that
// scripts/test-session.sh builds, and the guards that keep them away from a
// real keyring.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "relay/storage.hpp"

namespace tandrel::test {

// Empty when the real keyring may be used here; otherwise why not.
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

// A keychain in memory with the same semantics, whose calls can be made to
// answer a given status.
class MemoryKeychain : public relay::storage::Keychain {
public:
    std::map<std::string, std::string> items;  // account -> data
    std::int32_t copy_status = kSuccess, add_status = kSuccess, update_status = kSuccess, remove_status = kSuccess;
    std::string fail_only;  // when set, the statuses above apply to this item only
    int calls = 0;

    std::int32_t copy_matching(std::string_view service, std::string_view account, std::string& data) override;
    std::int32_t add(std::string_view service, std::string_view account, std::string_view data) override;
    std::int32_t update(std::string_view service, std::string_view account, std::string_view data) override;
    std::int32_t remove(std::string_view service, std::string_view account) override;

private:
    std::int32_t status(std::int32_t configured, std::string_view account) const {
        return fail_only.empty() || fail_only == account ? configured : kSuccess;
    }
};

// Removes this program's three items, so every test starts from a first run.
void clear_program_items(relay::storage::Keychain& keychain);

}  // namespace tandrel::test

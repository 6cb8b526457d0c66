// The keychain records over the real Secret Service keychain, in the private
// world of tests/support/test-session.sh.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "account_world.hpp"
#include "backend/linux/keychain_secret_service.hpp"
#include "relay/storage.hpp"
#include "storage_expect.hpp"

namespace tandrel::test::storage_keyring_test {
namespace {

using namespace relay;
using namespace relay::storage;

class StorageKeyring : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_KEYRING_WORLD("unlocked");
        keychain_ = core::os::make_system_keychain();
        test::clear_program_items(*keychain_);
    }
    core::os::Keychain& keychain() { return *keychain_; }

private:
    std::unique_ptr<core::os::Keychain> keychain_;
};

TEST_F(StorageKeyring, FirstLoadYieldsNothing) {
    auto session = load<Session>(keychain(), kSessionItem);
    ASSERT_TRUE(session) << session.error();
    EXPECT_FALSE(session->has_value());
    auto creds = load<SavedCredentials>(keychain(), kCredentialsItem);
    ASSERT_TRUE(creds) << creds.error();
    EXPECT_FALSE(creds->has_value());
}

TEST_F(StorageKeyring, SavingTwiceLeavesOneItemHoldingTheSecondRecord) {
    ASSERT_TRUE(save(keychain(), kCredentialsItem, SavedCredentials{"first@example.com", "one"}));
    const auto first = test::stored_items("credentials");
    ASSERT_EQ(first.size(), 1u);
    ASSERT_TRUE(save(keychain(), kCredentialsItem, SavedCredentials{"second@example.com", "二 two"}));

    const auto items = test::stored_items("credentials");
    ASSERT_EQ(items.size(), 1u);
    // The existing item was updated in place: same item, same label.
    EXPECT_EQ(items[0].path, first[0].path);
    EXPECT_EQ(items[0].label, first[0].label);
    EXPECT_EQ(items[0].attributes.at("service"), "com.nurelo.tandrel");
    EXPECT_EQ(items[0].attributes.at("account"), "credentials");
    EXPECT_EQ(items[0].attributes.at("xdg:schema"), "com.nurelo.tandrel");

    auto creds = load<SavedCredentials>(keychain(), kCredentialsItem);
    ASSERT_TRUE(creds && *creds);
    EXPECT_EQ((*creds)->email, "second@example.com");
    EXPECT_TRUE((*creds)->password == "二 two");

    std::string raw;
    ASSERT_EQ(keychain().copy_matching(kService, "credentials", raw), core::os::Keychain::kSuccess);
    EXPECT_EQ(raw, R"({"email":"second@example.com","password":"二 two"})");
}

TEST_F(StorageKeyring, RemovingAnItemNeverWrittenSucceeds) {
    EXPECT_TRUE(remove(keychain(), kProvisioningItem));
    EXPECT_TRUE(clear_saved_credentials(keychain()));
}

TEST_F(StorageKeyring, RemoveDeletesOnlyThatItem) {
    ASSERT_TRUE(save(keychain(), kSessionItem, Session{"t"}));
    ASSERT_TRUE(save(keychain(), kCredentialsItem, SavedCredentials{"a@example.com", "pw"}));
    ASSERT_TRUE(remove(keychain(), kCredentialsItem));
    EXPECT_TRUE(test::stored_items("credentials").empty());
    EXPECT_EQ(test::stored_items("session").size(), 1u);
}

TEST_F(StorageKeyring, UnreadableCredentialsFailAndStay) {
    for (const char* data : {"not json", R"({"email":"a@example.com"})"}) {
        ASSERT_EQ(keychain().add(kService, "credentials", data), core::os::Keychain::kSuccess);
        auto creds = load<SavedCredentials>(keychain(), kCredentialsItem);
        EXPECT_EQ(error_of(creds), kCorrupt) << data;
        std::string raw;
        EXPECT_EQ(keychain().copy_matching(kService, "credentials", raw), core::os::Keychain::kSuccess);
        EXPECT_EQ(raw, data);
        ASSERT_EQ(keychain().remove(kService, "credentials"), core::os::Keychain::kSuccess);
    }
}

TEST_F(StorageKeyring, SessionWithAnExtraMemberLoads) {
    ASSERT_EQ(keychain().add(kService, "session", R"({"access_token":"tok","issued":"2025-01-01"})"),
              core::os::Keychain::kSuccess);
    auto session = load<Session>(keychain(), kSessionItem);
    ASSERT_TRUE(session && *session);
    EXPECT_TRUE((*session)->access_token == "tok");
}

TEST_F(StorageKeyring, AnswersSecItemStatusCodes) {
    std::string raw;
    EXPECT_EQ(keychain().copy_matching(kService, "provisioning", raw), core::os::Keychain::kItemNotFound);
    EXPECT_EQ(keychain().update(kService, "provisioning", "{}"), core::os::Keychain::kItemNotFound);
    EXPECT_EQ(keychain().remove(kService, "provisioning"), core::os::Keychain::kItemNotFound);
    EXPECT_EQ(keychain().add(kService, "provisioning", "{}"), core::os::Keychain::kSuccess);
    EXPECT_EQ(keychain().add(kService, "provisioning", "[]"), core::os::Keychain::kDuplicateItem);
    EXPECT_EQ(keychain().copy_matching(kService, "provisioning", raw), core::os::Keychain::kSuccess);
    EXPECT_EQ(raw, "{}");
    EXPECT_EQ(keychain().update(kService, "provisioning", "[1]"), core::os::Keychain::kSuccess);
    EXPECT_EQ(keychain().copy_matching(kService, "provisioning", raw), core::os::Keychain::kSuccess);
    EXPECT_EQ(raw, "[1]");
    EXPECT_EQ(keychain().remove(kService, "provisioning"), core::os::Keychain::kSuccess);
    EXPECT_EQ(keychain().copy_matching(kService, "provisioning", raw), core::os::Keychain::kItemNotFound);
}

TEST_F(StorageKeyring, WorksFromManyThreadsAtOnce) {
    // Worker threads and the main thread call in concurrently, each on its
    // own context.
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            auto mine = core::os::make_system_keychain();
            const std::string item = "thread-" + std::to_string(t);
            for (int i = 0; i < 5; ++i) {
                std::string raw;
                if (mine->add(kService, item, std::to_string(i)) != core::os::Keychain::kSuccess) ++failures;
                if (mine->copy_matching(kService, item, raw) != core::os::Keychain::kSuccess || raw != std::to_string(i))
                    ++failures;
                if (mine->remove(kService, item) != core::os::Keychain::kSuccess) ++failures;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
}

// ---- a keyring that stays locked ----------------------------------------------
// Locking cannot be undone without the keyring's password, so this runs only in
// a world of its own: ctest's relay_account_locked_keyring.

TEST(LockedKeyring, EveryOperationFailsWithItsMessageAndNoPromptWhereNoneMayBeShown) {
    REQUIRE_KEYRING_WORLD("unlocked");
    if (std::getenv("TANDREL_TEST_MAY_LOCK") == nullptr)
        GTEST_SKIP() << "locks the keyring for good; runs in its own world (ctest -R relay_account_locked_keyring)";

    auto keychain = core::os::make_system_keychain();
    ASSERT_TRUE(save(*keychain, kSessionItem, Session{"t"}));
    ASSERT_TRUE(save(*keychain, kCredentialsItem, SavedCredentials{"a@example.com", "pw"}));
    test::lock_default_collection();

    // A short deadline: an answer of -25291 here would mean the call waited.
    auto locked = backend::linux_::make_secret_service_keychain(std::chrono::seconds(5), core::os::Interaction::never);
    EXPECT_EQ(error_of(load<Session>(*locked, kSessionItem)), "无法读取系统密钥环（-25308），请解锁密钥环并允许访问。");
    EXPECT_EQ(error_of(save(*locked, kSessionItem, Session{"t2"})),
              "无法保存到系统密钥环（-25308），请解锁密钥环并允许访问。");
    EXPECT_EQ(error_of(save(*locked, kProvisioningItem, ProvisionedKey{1, "sk", 2})),
              "无法保存到系统密钥环（-25308），请解锁密钥环并允许访问。");
    EXPECT_EQ(error_of(remove(*locked, kCredentialsItem)), "无法清除系统密钥环凭据（-25308）。");
    EXPECT_EQ(error_of(remove(*locked, kProvisioningItem)), "<success>");  // nothing there to remove

    EXPECT_EQ(test::stored_items("session").size(), 1u);
    EXPECT_EQ(test::stored_items("credentials").size(), 1u);
    EXPECT_TRUE(test::stored_items("provisioning").empty());
}

}  // namespace
}  // namespace tandrel::test::storage_keyring_test

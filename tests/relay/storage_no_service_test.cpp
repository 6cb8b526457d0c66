// The keychain where no Secret Service answers: on a session bus without one,
// and with a service that takes calls and never replies; and how often it
// connects to a service that does answer. Runs in a world without a keyring
// (ctest's relay_account_no_secret_service).
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "account_world.hpp"
#include "storage_silent_service.hpp"
#include "backend/linux/keychain_secret_service.hpp"
#include "relay/storage.hpp"

namespace tandrel::relay::storage {
namespace {

template <class T>
core::Message error_of(const core::Result<T>& r) {
    return r ? core::Message("<success>") : r.error();
}

TEST(NoSecretService, EveryOperationFailsWithNotAvailable) {
    REQUIRE_KEYRING_WORLD("none");
    auto keychain = make_system_keychain();
    EXPECT_EQ(error_of(load<Session>(*keychain, kSessionItem)),
              "无法读取系统密钥环（-25291），请解锁密钥环并允许访问。");
    EXPECT_EQ(error_of(save(*keychain, kCredentialsItem, SavedCredentials{"a@example.com", "pw"})),
              "无法保存到系统密钥环（-25291），请解锁密钥环并允许访问。");
    EXPECT_EQ(error_of(remove(*keychain, kSessionItem)), "无法清除系统密钥环凭据（-25291）。");
}

using test::SilentSecretService;

TEST(NoSecretService, AServiceThatNeverAnswersIsGivenUpAtTheDeadline) {
    REQUIRE_KEYRING_WORLD("none");
    struct Case {
        SilentSecretService::SilentFrom from;
        const char* expected;
    } cases[] = {
        // Never opens a session: there is no usable service.
        {SilentSecretService::SilentFrom::open_session, "无法读取系统密钥环（-25291），请解锁密钥环并允许访问。"},
        // Opens a session, then sits on the search. Timed out, not "user
        // cancelled": nobody was asked anything.
        {SilentSecretService::SilentFrom::search, "无法读取系统密钥环（-25291），请解锁密钥环并允许访问。"},
    };
    for (const auto& c : cases) {
        SilentSecretService service(c.from);
        ASSERT_TRUE(service.owns_name());
        for (auto interaction : {Interaction::never, Interaction::prompt}) {
            auto keychain = backend::linux_::make_secret_service_keychain(std::chrono::milliseconds(500), interaction);
            EXPECT_EQ(error_of(load<Session>(*keychain, kSessionItem)), c.expected);
            EXPECT_EQ(error_of(remove(*keychain, kSessionItem)), "无法清除系统密钥环凭据（-25291）。");
        }
    }
}

TEST(NoSecretService, OneConnectionServesEveryKeychainOfTheProcess) {
    REQUIRE_KEYRING_WORLD("none");
    SilentSecretService service(SilentSecretService::SilentFrom::never);
    ASSERT_TRUE(service.owns_name());
    auto first = backend::linux_::make_secret_service_keychain();
    auto second =
        backend::linux_::make_secret_service_keychain(backend::linux_::kSecretServiceDeadline, Interaction::prompt);
    std::vector<std::thread> threads;
    for (auto* keychain : {first.get(), second.get(), first.get()})
        threads.emplace_back([keychain] {
            for (int i = 0; i < 3; ++i) EXPECT_EQ(error_of(load<Session>(*keychain, kSessionItem)), "<success>");
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(service.sessions_opened(), 1);
}

}  // namespace
}  // namespace tandrel::relay::storage

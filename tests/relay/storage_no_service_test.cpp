// The keychain where no Secret Service answers: on a session bus without one,
// and with a service that takes calls and never replies; and how often it
// connects to a service that does answer. Runs in a world without a keyring
// (ctest's relay_account_no_secret_service).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "account_world.hpp"
#include "storage_silent_service.hpp"
#include "backend/linux/keychain_secret_service.hpp"
#include "relay/storage.hpp"
#include "storage_expect.hpp"

namespace tandrel::test::storage_no_service_test {
namespace {

using namespace relay;
using namespace relay::storage;

// One message for every operation: no keyring service runs, and what to
// install. At once, in the window as headless.
TEST(NoSecretService, EveryOperationSaysNoKeyringServiceRunsAndWhatToInstall) {
    REQUIRE_KEYRING_WORLD("none");
    constexpr const char* kNotRunning =
        "没有正在运行的系统密钥环服务（-67585），请安装并启动 GNOME Keyring、KWallet 或 KeePassXC。";
    for (auto interaction : {core::os::Interaction::never, core::os::Interaction::prompt}) {
        auto keychain = core::os::make_system_keychain(interaction);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(error_of(load<Session>(*keychain, kSessionItem)), kNotRunning);
        EXPECT_EQ(error_of(save(*keychain, kCredentialsItem, SavedCredentials{"a@example.com", "pw"})), kNotRunning);
        EXPECT_EQ(error_of(save(*keychain, kSessionItem, Session{"t"})), kNotRunning);
        EXPECT_EQ(error_of(remove(*keychain, kSessionItem)), kNotRunning);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    }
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
        for (auto interaction : {core::os::Interaction::never, core::os::Interaction::prompt}) {
            auto keychain = backend::linux_::make_secret_service_keychain(std::chrono::milliseconds(500), interaction);
            EXPECT_EQ(error_of(load<Session>(*keychain, kSessionItem)), c.expected);
            EXPECT_EQ(error_of(remove(*keychain, kSessionItem)), "无法清除系统密钥环凭据（-25291）。");
        }
    }
}

// A provider that goes away while it holds a call: the call ends at once
// with the keychain's message, not at the deadline; the next call finds no
// service running.
TEST(NoSecretService, AServiceThatVanishesMidCallEndsTheCall) {
    REQUIRE_KEYRING_WORLD("none");
    for (auto interaction : {core::os::Interaction::never, core::os::Interaction::prompt}) {
        auto keychain = backend::linux_::make_secret_service_keychain(std::chrono::seconds(30), interaction);
        core::Message answer;
        auto service = std::make_unique<SilentSecretService>(SilentSecretService::SilentFrom::search, true);
        ASSERT_TRUE(service->owns_name());
        const auto started = std::chrono::steady_clock::now();
        std::thread call([&] { answer = error_of(save(*keychain, kSessionItem, Session{"t"})); });
        std::this_thread::sleep_for(std::chrono::seconds(1));
        service.reset();
        call.join();
        EXPECT_EQ(answer, "无法保存到系统密钥环（-25291），请解锁密钥环并允许访问。");
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
        EXPECT_EQ(error_of(load<Session>(*keychain, kSessionItem)),
                  "没有正在运行的系统密钥环服务（-67585），请安装并启动 GNOME Keyring、KWallet 或 KeePassXC。");
    }
}

// KWallet refuses about one transfer key in 256; a new key is drawn a few
// times before the service counts as unusable.
TEST(NoSecretService, ARefusedTransferKeyIsDrawnAgain) {
    REQUIRE_KEYRING_WORLD("none");
    struct Case {
        int refused;
        const char* expected;
        int offered;
    } cases[] = {
        {1, "<success>", 2},
        {3, "<success>", 4},
        {4, "无法读取系统密钥环（-25291），请解锁密钥环并允许访问。", 4},
    };
    for (const auto& c : cases) {
        SilentSecretService service(SilentSecretService::SilentFrom::never, false, c.refused);
        ASSERT_TRUE(service.owns_name());
        auto keychain = backend::linux_::make_secret_service_keychain();
        EXPECT_EQ(error_of(load<Session>(*keychain, kSessionItem)), c.expected) << c.refused;
        EXPECT_EQ(service.keys_offered(), c.offered) << c.refused;
    }
}

// KWallet now and then answers a secret's transfer with "Can't find
// session" for the session it opened for us: the read is tried once more on
// a session opened afresh, and only once.
TEST(NoSecretService, ASessionTheServiceForgotIsOpenedAfreshOnce) {
    REQUIRE_KEYRING_WORLD("none");
    struct Case {
        int forgotten;
        const char* expected;
    } cases[] = {
        {1, "<success>"},
        {2, "无法读取系统密钥环（-25293），请解锁密钥环并允许访问。"},
    };
    for (const auto& c : cases) {
        SilentSecretService service(SilentSecretService::SilentFrom::never, false, 0, c.forgotten);
        ASSERT_TRUE(service.owns_name());
        auto keychain = backend::linux_::make_secret_service_keychain();
        auto session = load<Session>(*keychain, kSessionItem);
        EXPECT_EQ(error_of(session), c.expected) << c.forgotten;
        if (session && *session) {
            EXPECT_EQ((*session)->access_token, "tok");
        }
        EXPECT_EQ(service.sessions_opened(), 2) << c.forgotten;
    }
}

TEST(NoSecretService, OneConnectionServesEveryKeychainOfTheProcess) {
    REQUIRE_KEYRING_WORLD("none");
    SilentSecretService service(SilentSecretService::SilentFrom::never);
    ASSERT_TRUE(service.owns_name());
    auto first = backend::linux_::make_secret_service_keychain();
    auto second =
        backend::linux_::make_secret_service_keychain(backend::linux_::kSecretServiceDeadline, core::os::Interaction::prompt);
    std::vector<std::thread> threads;
    for (auto* keychain : {first.get(), second.get(), first.get()})
        threads.emplace_back([keychain] {
            for (int i = 0; i < 3; ++i) EXPECT_EQ(error_of(load<Session>(*keychain, kSessionItem)), "<success>");
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(service.sessions_opened(), 1);
}

}  // namespace
}  // namespace tandrel::test::storage_no_service_test

// The keychain on the Secret Service providers that are not ready the way
// GNOME Keyring is: KWallet before its first wallet, KeePassXC with its
// database locked. Each runs in a world of its own (ctest's
// relay_account_provider_*). Where the world puts the provider's dialogs on a
// display (TANDREL_TEST_PROVIDER_QPA=xcb under scripts/with-xvfb.sh), the
// window's side is shown too, with xdotool answering the dialog as a person
// would.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "account_world.hpp"
#include "backend/linux/keychain_secret_service.hpp"
#include "relay/storage.hpp"
#include "storage_expect.hpp"

namespace tandrel::test::storage_providers_test {
namespace {

using namespace relay;
using namespace relay::storage;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Empty when this process runs in the world of that provider and state.
std::string provider_world_unavailable(const char* provider, const char* state) {
    if (auto why = test::private_world_unavailable(state); !why.empty()) return why;
    const char* p = std::getenv("TANDREL_TEST_PROVIDER");
    if (!p || std::string_view(p) != provider)
        return std::string("needs tests/support/test-session.sh --provider ") + provider + " --" + state;
    return {};
}

#define REQUIRE_PROVIDER_WORLD(provider, state)                                               \
    do {                                                                                      \
        if (auto why = provider_world_unavailable(provider, state); !why.empty()) GTEST_SKIP() << why; \
    } while (0)

// Whether the provider's dialogs are on a display that xdotool can reach.
std::string dialogs_unreachable() {
    const char* qpa = std::getenv("TANDREL_TEST_PROVIDER_QPA");
    if (!qpa || std::string_view(qpa) != "xcb" || !std::getenv("DISPLAY"))
        return "the provider's dialog is offscreen (run under scripts/with-xvfb.sh with TANDREL_TEST_PROVIDER_QPA=xcb)";
    if (std::system("command -v xdotool >/dev/null") != 0) return "xdotool is missing (scripts/install-deps.sh)";
    return {};
}

// Shell words that wait for KWallet's wizard (the one big window of
// kwalletd5; its named window is a 1x1 leader) and leave its corner in X, Y.
constexpr const char* kFindWizard =
    "for i in $(seq 150); do for w in $(xdotool search --class kwalletd5 2>/dev/null); do eval $(xdotool getwindowgeometry --shell $w); [ \"$WIDTH\" -gt 200 ] && break 2; done; WIDTH=0; sleep 0.2; done; [ \"$WIDTH\" -gt 200 ] && sleep 0.5 && ";

// Runs a shell script that answers a dialog, beside the call that waits for it.
class Answerer {
public:
    explicit Answerer(std::string script) : thread_([s = std::move(script), this] { status_ = std::system(s.c_str()); }) {}
    ~Answerer() {
        if (thread_.joinable()) thread_.join();
    }
    int finish() {
        thread_.join();
        return status_;
    }

private:
    int status_ = -1;
    std::thread thread_;
};

std::string default_alias() {
    std::string out;
    if (FILE* p = popen("gdbus call --session -d org.freedesktop.secrets -o /org/freedesktop/secrets "
                        "-m org.freedesktop.Secret.Service.ReadAlias default 2>/dev/null",
                        "r")) {
        char buf[512];
        while (fgets(buf, sizeof buf, p)) out += buf;
        pclose(p);
    }
    return out;
}

constexpr const char* kNoDefault = "无法保存到系统密钥环（-25307），密钥环还没有默认集合，请在 Nurelo 窗口中登录一次以创建它。";

// ---- KWallet before its first wallet ----------------------------------------------

TEST(FreshKWallet, HeadlessSaysTheKeyringHasNoDefaultCollectionAndChangesNothing) {
    REQUIRE_PROVIDER_WORLD("kwallet", "fresh");
    ASSERT_NE(default_alias().find("'/'"), std::string::npos) << default_alias();
    auto keychain = core::os::make_system_keychain(core::os::Interaction::never);
    const auto started = Clock::now();
    auto session = load<Session>(*keychain, kSessionItem);
    ASSERT_TRUE(session) << session.error();
    EXPECT_FALSE(session->has_value());
    EXPECT_EQ(error_of(save(*keychain, kSessionItem, Session{"t"})), kNoDefault);
    EXPECT_EQ(error_of(save(*keychain, kCredentialsItem, SavedCredentials{"a@example.com", "pw"})), kNoDefault);
    EXPECT_EQ(error_of(remove(*keychain, kCredentialsItem)), "<success>");
    EXPECT_LT(Clock::now() - started, 5s) << "nothing may wait for a wizard that headless mode never opens";
    // No wallet was made, nothing stored.
    EXPECT_NE(default_alias().find("'/'"), std::string::npos) << default_alias();
    EXPECT_TRUE(test::stored_items("session").empty());
    EXPECT_TRUE(test::stored_items("credentials").empty());
}

TEST(FreshKWallet, InTheWindowADismissedWizardSavesNothing) {
    REQUIRE_PROVIDER_WORLD("kwallet", "fresh");
    if (auto why = dialogs_unreachable(); !why.empty()) GTEST_SKIP() << why;
    auto keychain = backend::linux_::make_secret_service_keychain(5s, core::os::Interaction::prompt, 60s);
    // The wizard's Cancel button.
    Answerer cancel(
        std::string(kFindWizard) + "xdotool mousemove $((X+448)) $((Y+336)) click 1");
    EXPECT_EQ(error_of(save(*keychain, kSessionItem, Session{"t"})),
              "无法保存到系统密钥环（-128），请解锁密钥环并允许访问。");
    EXPECT_EQ(cancel.finish(), 0);
    EXPECT_TRUE(test::stored_items("session").empty());
}

TEST(FreshKWallet, InTheWindowSavingCreatesTheDefaultCollectionThroughTheWizard) {
    REQUIRE_PROVIDER_WORLD("kwallet", "fresh");
    if (auto why = dialogs_unreachable(); !why.empty()) GTEST_SKIP() << why;
    auto keychain = backend::linux_::make_secret_service_keychain(5s, core::os::Interaction::prompt, 60s);
    // KWallet's wizard: "Classic, blowfish encrypted file", Finish; then its
    // new-password dialog: the password twice, OK.
    Answerer wizard(
        std::string(kFindWizard) + "xdotool mousemove $((X+109)) $((Y+167)) click 1 && sleep 0.3 && "
        "xdotool mousemove $((X+363)) $((Y+336)) click 1 && sleep 1.5 && "
        "xdotool type --delay 20 'wallet pw' && xdotool key Tab && xdotool type --delay 20 'wallet pw' && "
        "sleep 0.3 && xdotool key Return");
    const auto started = Clock::now();
    EXPECT_EQ(error_of(save(*keychain, kSessionItem, Session{"t"})), "<success>");
    EXPECT_EQ(wizard.finish(), 0);
    EXPECT_GT(Clock::now() - started, 1s) << "saved without the wizard";
    EXPECT_NE(default_alias().find("/org/freedesktop/secrets/collection/"), std::string::npos) << default_alias();
    auto session = load<Session>(*keychain, kSessionItem);
    ASSERT_TRUE(session && *session);
    EXPECT_EQ((*session)->access_token, "t");
    // Headless, the collection now answers like any other.
    auto headless = core::os::make_system_keychain(core::os::Interaction::never);
    EXPECT_EQ(error_of(save(*headless, kCredentialsItem, SavedCredentials{"a@example.com", "pw"})), "<success>");
    EXPECT_EQ(test::stored_items("credentials").size(), 1u);
}

// ---- KeePassXC with its database locked ------------------------------------------

constexpr const char* kUnavailableRead = "无法读取系统密钥环（-25291），请解锁密钥环并允许访问。";

TEST(LockedKeePassXC, HeadlessKeepsItsShortDeadlineAndChangesNothing) {
    REQUIRE_PROVIDER_WORLD("keepassxc", "locked");
    // The product's own deadline, once: the search waits for KeePassXC's
    // unlock dialog, which headless mode never waits for.
    auto keychain = core::os::make_system_keychain(core::os::Interaction::never);
    auto started = Clock::now();
    EXPECT_EQ(error_of(load<Session>(*keychain, kSessionItem)), kUnavailableRead);
    const auto waited = Clock::now() - started;
    EXPECT_GE(waited, backend::linux_::kSecretServiceDeadline - 1s);
    EXPECT_LT(waited, backend::linux_::kSecretServiceDeadline + 5s);
    // A failed sign-in's save changes nothing.
    auto short_deadline = backend::linux_::make_secret_service_keychain(2s, core::os::Interaction::never);
    EXPECT_EQ(error_of(save(*short_deadline, kSessionItem, Session{"t"})),
              "无法保存到系统密钥环（-25291），请解锁密钥环并允许访问。");
}

TEST(LockedKeePassXC, InTheWindowALookupWaitsAsLongAsAnUnlockPrompt) {
    REQUIRE_PROVIDER_WORLD("keepassxc", "locked");
    // A short deadline for calls, a longer one for prompts: the lookup gives
    // up at the prompt's, not the call's.
    auto keychain = backend::linux_::make_secret_service_keychain(1s, core::os::Interaction::prompt, 4s);
    const auto started = Clock::now();
    EXPECT_EQ(error_of(load<Session>(*keychain, kSessionItem)), kUnavailableRead);
    const auto waited = Clock::now() - started;
    EXPECT_GE(waited, 4s);
    EXPECT_LT(waited, 12s);
}

TEST(LockedKeePassXC, InTheWindowTheLookupAnswersOnceThePersonUnlocks) {
    REQUIRE_PROVIDER_WORLD("keepassxc", "locked");
    if (auto why = dialogs_unreachable(); !why.empty()) GTEST_SKIP() << why;
    const char* password = std::getenv("TANDREL_TEST_KEEPASSXC_PASSWORD");
    if (!password) GTEST_SKIP() << "TANDREL_TEST_KEEPASSXC_PASSWORD names the database's password";
    auto keychain = backend::linux_::make_secret_service_keychain(1s, core::os::Interaction::prompt, 60s);
    // The person takes longer than the call's deadline.
    Answerer person(std::string("w=$(xdotool search --sync --name 'Unlock Database' | tail -1) && sleep 3 && "
                                "xdotool type --delay 20 '") +
                    password + "' && xdotool key Return");
    auto session = load<Session>(*keychain, kSessionItem);
    ASSERT_TRUE(session) << session.error();
    EXPECT_FALSE(session->has_value());
    EXPECT_EQ(person.finish(), 0);
    EXPECT_EQ(error_of(save(*keychain, kSessionItem, Session{"t"})), "<success>");
    EXPECT_EQ(test::stored_items("session").size(), 1u);
}

}  // namespace
}  // namespace tandrel::test::storage_providers_test

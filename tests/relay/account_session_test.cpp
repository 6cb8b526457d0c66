// Sign-in and session against the reference relay over HTTPS, with the real
// keyring of the private world (and a keychain in memory where a keychain
// failure has to be made to happen).
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <sstream>

#include "account_world.hpp"
#include "app/dispatcher.hpp"
#include "core/runtime.hpp"
#include "app/stdio.hpp"
#include "relay/session.hpp"
#include "relay/support/relay_fixture.hpp"
#include "support/memory_keychain.hpp"
#include "support/scripted_workspace.hpp"

namespace tandrel::test::account_session_test {
namespace {

using namespace relay;

using relay_sim::json;

constexpr const char* kEmail = test::kDemoEmail;
constexpr const char* kPassword = test::kDemoPassword;

// One relay, one AppState, and a keychain: the real one unless a test swaps
// in a keychain in memory.
class SessionFlow : public test::RelayTest {
protected:
    // The world check has to come first: its GTEST_SKIP returns from SetUp, so no relay starts and
    // no keyring item is removed when the private world is absent, and gtest then leaves out the
    // test body too.
    void SetUp() override {
        REQUIRE_KEYRING_WORLD("unlocked");
        test::RelayTest::SetUp();
        keychain_ = core::os::make_system_keychain();
        // A failed assertion inside this helper returns only from the helper, but gtest still sees
        // the fatal failure after SetUp and does not run the test body on leftover items.
        test::clear_program_items(*keychain_);
    }

    // Built anew on each call, so a keychain swapped in halfway through a test is used from the
    // next services() call onwards.
    core::Services services() { return core::Services{settings(), runtime_, keychain(), desktop_}; }
    // The keychain in memory wins as soon as it exists. The helpers below read through this same
    // accessor, so they check the keychain that the commands wrote to.
    core::os::Keychain& keychain() { return memory_ ? static_cast<core::os::Keychain&>(*memory_) : *keychain_; }
    // Calling this again would destroy the earlier keychain with its items and leave references to
    // it dangling, so a test calls it once and keeps the reference.
    test::MemoryKeychain& use_memory_keychain() { return memory_.emplace(); }

    // A load has three outcomes: an error, success with nothing stored, and success with a value.
    // The error fails the test here, so an empty result in a passing test means that no session
    // item exists.
    std::optional<std::string> stored_token() {
        auto s = relay::storage::load<relay::storage::Session>(keychain(), relay::storage::kSessionItem);
        EXPECT_TRUE(s) << s.error();
        return s && *s ? std::optional<std::string>((*s)->access_token) : std::nullopt;
    }
    bool credentials_stored() {
        auto c = relay::storage::load<relay::storage::SavedCredentials>(keychain(), relay::storage::kCredentialsItem);
        EXPECT_TRUE(c) << c.error();
        return c && c->has_value();
    }
    // Turns every error of copy_token into an empty optional. A test that needs to know which
    // error it was has to ask state_ directly, as the logout test does.
    std::optional<std::string> slot() {
        auto t = state_.copy_token();
        return t ? std::optional<std::string>(*t) : std::nullopt;
    }
    // The path is logged without its query, so an entry reads like "GET /api/v1/auth/me".
    std::vector<std::string> sent() {
        std::vector<std::string> out;
        for (const auto& r : relay().requests()) out.push_back(r.method + " " + r.path);
        return out;
    }

    core::Runtime runtime_{1, 1};
    core::AppState state_;
    std::unique_ptr<core::os::Keychain> keychain_;
    std::optional<test::MemoryKeychain> memory_;
    test::EmptyDesktop desktop_;
};

TEST_F(SessionFlow, LoginRememberingCredentials) {
    auto account = login(services(), state_, {.email = kEmail, .password = kPassword, .remember_credentials = true});
    ASSERT_TRUE(account) << account.error();
    EXPECT_EQ(account->email, kEmail);
    EXPECT_DOUBLE_EQ(account->balance, 128.45);

    const auto requests = relay().requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method + " " + requests[0].path, "POST /api/v1/auth/login");
    EXPECT_EQ(requests[0].body, R"({"email":"demo@nurelo.example","password":"nurelo-demo"})");
    EXPECT_FALSE(requests[0].header("Authorization"));
    EXPECT_EQ(requests[1].method + " " + requests[1].path, "GET /api/v1/auth/me");

    // The same token in the slot, in the keychain and on the /auth/me request.
    const auto token = stored_token();
    ASSERT_TRUE(token);
    EXPECT_TRUE(slot() == token) << "slot and keychain hold different tokens";
    EXPECT_TRUE(requests[1].header("Authorization") == "Bearer " + *token);

    auto creds = get_saved_credentials(services());
    ASSERT_TRUE(creds && *creds);
    EXPECT_EQ((*creds)->email, kEmail);
    EXPECT_TRUE((*creds)->password == kPassword);
    EXPECT_EQ(ordered_json(**creds).dump(), R"({"email":"demo@nurelo.example","password":"nurelo-demo"})");
}

TEST_F(SessionFlow, LoginWithoutRememberingRemovesEarlierCredentials) {
    // Nothing stored before: removing nothing is fine.
    ASSERT_TRUE(login(services(), state_, {.email = kEmail, .password = kPassword}));
    EXPECT_FALSE(credentials_stored());

    ASSERT_TRUE(login(services(), state_, {.email = kEmail, .password = kPassword, .remember_credentials = true}));
    EXPECT_TRUE(credentials_stored());
    ASSERT_TRUE(login(services(), state_, {.email = kEmail, .password = kPassword}));
    EXPECT_FALSE(credentials_stored());
    EXPECT_TRUE(stored_token());
}

TEST_F(SessionFlow, LoginReplacesAnEarlierToken) {
    ASSERT_TRUE(login(services(), state_, {.email = kEmail, .password = kPassword}));
    const auto first = slot();
    ASSERT_TRUE(login(services(), state_, {.email = "other@nurelo.example", .password = "nurelo-other"}));
    EXPECT_TRUE(slot() != first);
    EXPECT_TRUE(slot() == stored_token());
}

TEST_F(SessionFlow, RejectedLoginChangesNothing) {
    ASSERT_TRUE(relay::storage::save(keychain(), relay::storage::kCredentialsItem, relay::storage::SavedCredentials{"old@example.com", "old"}));
    struct Case {
        const char* what;
        std::string email;
        std::string password;
        std::function<void(relay_sim::Relay&)> arrange;
        const char* message;
    } cases[] = {
        {"wrong password", kEmail, "wrong", {}, "邮箱或密码错误。"},
        // Sent as typed: the relay does not know the address with spaces.
        {"e-mail with spaces", std::string(" ") + kEmail + " ", kPassword, {}, "邮箱或密码错误。"},
        {"/auth/me fails",
         kEmail,
         kPassword,
         [](relay_sim::Relay& r) {
             relay_sim::Fault f;
             f.status = 500;
             f.message = "账户服务暂时不可用。";
             r.set_fault("GET /auth/me", f);
         },
         "账户服务暂时不可用。"},
        {"relay unreachable", kEmail, kPassword, [](relay_sim::Relay& r) { r.stop(); },
         "无法连接到中转站，请检查网络后重试。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        relay().clear_requests();
        if (c.arrange) c.arrange(relay());
        auto account = login(services(), state_, {.email = c.email, .password = c.password});
        ASSERT_FALSE(account);
        EXPECT_EQ(account.error(), c.message);
        EXPECT_FALSE(stored_token());
        EXPECT_TRUE(credentials_stored()) << "earlier credentials stay";
        EXPECT_FALSE(slot());
    }
}

TEST_F(SessionFlow, EmailIsSentExactlyAsTyped) {
    (void)login(services(), state_, {.email = " demo@nurelo.example ", .password = kPassword});
    ASSERT_FALSE(relay().requests().empty());
    EXPECT_EQ(relay().requests()[0].body, R"({"email":" demo@nurelo.example ","password":"nurelo-demo"})");
}

TEST_F(SessionFlow, LoginKeychainFailureKeepsTheSlot) {
    auto& memory = use_memory_keychain();
    memory.fail_only = "credentials";
    memory.add_status = -25308;
    auto account = login(services(), state_, {.email = kEmail, .password = kPassword, .remember_credentials = true});
    ASSERT_FALSE(account);
    EXPECT_EQ(account.error(), "无法保存到 macOS 钥匙串（-25308），请解锁钥匙串并允许访问。");
    EXPECT_TRUE(stored_token()) << "the session item written before stays";
    EXPECT_FALSE(slot());

    memory.fail_only = "session";
    memory.add_status = core::os::Keychain::kSuccess;
    memory.update_status = -25293;
    account = login(services(), state_, {.email = kEmail, .password = kPassword});
    ASSERT_FALSE(account);
    EXPECT_EQ(account.error(), "无法保存到 macOS 钥匙串（-25293），请解锁钥匙串并允许访问。");
    EXPECT_FALSE(slot());
}

TEST_F(SessionFlow, LoginWithABrokenSlot) {
    state_.mark_broken();
    auto account = login(services(), state_, {.email = kEmail, .password = kPassword});
    ASSERT_FALSE(account);
    EXPECT_EQ(account.error(), "应用会话不可用。");
    EXPECT_TRUE(stored_token()) << "the keychain keeps what was already written";
}

TEST_F(SessionFlow, RestoreWithNothingStoredSendsNothing) {
    auto restored = restore_session(services(), state_);
    ASSERT_TRUE(restored) << restored.error();
    // Success without an account is the normal answer on a first run; it is not an error.
    EXPECT_FALSE(restored->has_value());
    EXPECT_TRUE(relay().requests().empty());
    EXPECT_FALSE(slot());
}

TEST_F(SessionFlow, RestoreFromTheStoredToken) {
    // The token is issued on the relay directly, without a sign-in request, so the log checked at
    // the end holds just the one request made by the restore.
    const std::string token = relay().issue_token(kEmail);
    ASSERT_TRUE(relay::storage::save(keychain(), relay::storage::kSessionItem, relay::storage::Session{token}));
    auto restored = restore_session(services(), state_);
    ASSERT_TRUE(restored && *restored);
    EXPECT_EQ((*restored)->email, kEmail);
    EXPECT_TRUE(slot() == token);
    EXPECT_EQ(sent(), std::vector<std::string>{"GET /api/v1/auth/me"});
}

// Whatever goes wrong with the account request, restore reports success without an account and
// removes the session item, so the user is simply signed out. Even an unreachable relay costs the
// stored session.
TEST_F(SessionFlow, RestoreDropsATokenThatNoLongerWorks) {
    struct Case {
        const char* what;
        std::function<void(relay_sim::Relay&)> arrange;
    } cases[] = {
        {"token rejected", [](relay_sim::Relay& r) { r.revoke_tokens(); }},
        {"answer unreadable",
         [](relay_sim::Relay& r) {
             relay_sim::Fault f;
             f.not_json = true;
             r.set_fault("GET /auth/me", f);
         }},
        {"relay down", [](relay_sim::Relay& r) { r.stop(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Saved again in each round because the round before removed it, and with a new token
        // because the first round revokes those issued so far.
        ASSERT_TRUE(relay::storage::save(keychain(), relay::storage::kSessionItem, relay::storage::Session{relay().issue_token(kEmail)}));
        ASSERT_TRUE(relay::storage::save(keychain(), relay::storage::kCredentialsItem, relay::storage::SavedCredentials{kEmail, kPassword}));
        // Has to follow the issuing of the token: revoking first would leave the new token valid.
        c.arrange(relay());
        auto restored = restore_session(services(), state_);
        ASSERT_TRUE(restored) << restored.error();
        EXPECT_FALSE(restored->has_value());
        EXPECT_FALSE(stored_token());
        EXPECT_TRUE(credentials_stored()) << "remembered credentials are not part of the session";
        EXPECT_FALSE(slot());
    }
}

TEST_F(SessionFlow, RestoreWithAnUnreadableSessionKeepsIt) {
    // Written straight to the keychain, since storage::save would only produce well-formed JSON.
    // Unlike a rejected token, an item that cannot be decoded is reported as an error and left in
    // place.
    ASSERT_EQ(keychain().add(relay::storage::kService, "session", "{\"access_token\":"), core::os::Keychain::kSuccess);
    auto restored = restore_session(services(), state_);
    ASSERT_FALSE(restored);
    EXPECT_EQ(restored.error(), "保存的本机凭据已损坏，请重新登录。");
    std::string raw;
    EXPECT_EQ(keychain().copy_matching(relay::storage::kService, "session", raw), core::os::Keychain::kSuccess);
    EXPECT_TRUE(relay().requests().empty());
}

// Makes restore fail at three successive points: reading the item, removing it after the relay
// rejects the token, and filling the slot. Each status is reset before the next step so that only
// one failure is active at a time.
TEST_F(SessionFlow, RestoreFailures) {
    auto& memory = use_memory_keychain();
    memory.items["session"] = R"({"access_token":"revoked"})";

    memory.copy_status = -25308;
    EXPECT_EQ(restore_session(services(), state_).error(),
              "无法读取 macOS 钥匙串（-25308），请解锁钥匙串并允许访问。");
    memory.copy_status = core::os::Keychain::kSuccess;

    memory.remove_status = -25293;  // the token is rejected, and then it cannot be removed
    EXPECT_EQ(restore_session(services(), state_).error(), "无法清除 macOS 钥匙串凭据（-25293）。");
    memory.remove_status = core::os::Keychain::kSuccess;

    // The third step needs a token that the relay accepts; with the rejected one, restore would
    // never get as far as the slot.
    memory.items["session"] = R"({"access_token":")" + relay().issue_token(kEmail) + R"("})";
    state_.mark_broken();
    EXPECT_EQ(restore_session(services(), state_).error(), "应用会话不可用。");
}

TEST_F(SessionFlow, LogoutRemovesSessionAndCredentialsButNotProvisioning) {
    ASSERT_TRUE(login(services(), state_, {.email = kEmail, .password = kPassword, .remember_credentials = true}));
    ASSERT_TRUE(relay::storage::save(keychain(), relay::storage::kProvisioningItem, relay::storage::ProvisionedKey{101, "sk-x", 1}));
    ASSERT_TRUE(logout(services(), state_));
    EXPECT_FALSE(stored_token());
    EXPECT_FALSE(credentials_stored());
    EXPECT_EQ(state_.copy_token().error(), "请先登录。");
    auto creds = get_saved_credentials(services());
    ASSERT_TRUE(creds);
    EXPECT_FALSE(creds->has_value());
    auto provisioned = relay::storage::load<relay::storage::ProvisionedKey>(keychain(), relay::storage::kProvisioningItem);
    ASSERT_TRUE(provisioned && *provisioned);
    EXPECT_EQ((*provisioned)->id, 101);
}

TEST_F(SessionFlow, LogoutWithNothingStoredEmptiesTheSlot) {
    // Only the slot is filled, so both keychain removals find no item. Logout must treat that as
    // success and go on to empty the slot.
    ASSERT_TRUE(state_.store_token("t"));
    ASSERT_TRUE(logout(services(), state_));
    EXPECT_FALSE(slot());
}

// Logout removes the session item, then the credentials, then empties the slot, and it stops at
// the first error. Each part fails one step later and checks that the steps after it did not run.
TEST_F(SessionFlow, LogoutStopsAtTheFirstFailure) {
    auto& memory = use_memory_keychain();
    const auto prepare = [&] {
        memory.items["session"] = R"({"access_token":"t"})";
        memory.items["credentials"] = R"({"email":"a@example.com","password":"pw"})";
        ASSERT_TRUE(state_.store_token("t"));
    };

    prepare();
    memory.fail_only = "session";
    memory.remove_status = -25308;
    EXPECT_EQ(logout(services(), state_).error(), "无法清除 macOS 钥匙串凭据（-25308）。");
    EXPECT_TRUE(memory.items.count("session") && memory.items.count("credentials"));
    EXPECT_TRUE(slot());

    // Puts both items and the token back for the next part. The failing remove status is still set
    // from above; only the item it applies to changes.
    prepare();
    memory.fail_only = "credentials";
    EXPECT_EQ(logout(services(), state_).error(), "无法清除 macOS 钥匙串凭据（-25308）。");
    EXPECT_FALSE(memory.items.count("session"));
    EXPECT_TRUE(memory.items.count("credentials"));
    EXPECT_TRUE(slot()) << "the slot still holds the token";

    // Removal works again, so only the slot can fail now. The session item is already gone from
    // the part before, which does not count as an error.
    memory.remove_status = core::os::Keychain::kSuccess;
    state_.mark_broken();
    EXPECT_EQ(logout(services(), state_).error(), "应用会话不可用。");
}

TEST_F(SessionFlow, ForgetLeavesTheSession) {
    ASSERT_TRUE(login(services(), state_, {.email = kEmail, .password = kPassword, .remember_credentials = true}));
    const auto token = slot();
    ASSERT_TRUE(forget_saved_credentials(services()));
    EXPECT_FALSE(credentials_stored());
    EXPECT_TRUE(stored_token() == token);
    EXPECT_TRUE(slot() == token);
    // Nothing stored: still success.
    EXPECT_TRUE(forget_saved_credentials(services()));
}

TEST_F(SessionFlow, SavedCredentialsFailures) {
    // Valid JSON without its password member. It counts as damaged, just like unreadable text, and
    // the item is not removed.
    ASSERT_EQ(keychain().add(relay::storage::kService, "credentials", R"({"email":"a@example.com"})"), core::os::Keychain::kSuccess);
    EXPECT_EQ(get_saved_credentials(services()).error(), "保存的本机凭据已损坏，请重新登录。");
    std::string raw;
    EXPECT_EQ(keychain().copy_matching(relay::storage::kService, "credentials", raw), core::os::Keychain::kSuccess);

    // From here on services() and keychain() use the empty keychain in memory, so the damaged item
    // above no longer plays a part.
    auto& memory = use_memory_keychain();
    memory.items["credentials"] = R"({"email":"a@example.com","password":"pw"})";
    memory.remove_status = -25291;
    EXPECT_EQ(forget_saved_credentials(services()).error(), "无法清除 macOS 钥匙串凭据（-25291）。");
    EXPECT_TRUE(memory.items.count("credentials"));
    memory.copy_status = -128;
    EXPECT_EQ(get_saved_credentials(services()).error(), "无法读取 macOS 钥匙串（-128），请解锁钥匙串并允许访问。");
}

// The whole life cycle through the command surface, as the page drives it: no
// answer carries the token, and only get_saved_credentials the password.
TEST_F(SessionFlow, CommandAnswersNeverCarryTheToken) {
    app::Dispatcher dispatcher(services(), state_);
    std::ostringstream out;
    // One batch at a time: within a batch the asynchronous commands run
    // concurrently with each other and with the synchronous ones.
    const auto batch = [&](const std::string& lines) {
        // Every batch appends its answers to the same stream, which is searched as a whole at the
        // end.
        std::istringstream in(lines);
        app::serve_stdio(dispatcher, in, out);
    };
    batch(R"({"id":1,"cmd":"restore_session","args":{}})" "\n");
    batch(R"({"id":2,"cmd":"login","args":{"email":"demo@nurelo.example","password":"nurelo-demo","rememberCredentials":true}})" "\n");
    // Has to be read before the logout below removes the item; the search through the answers
    // needs the exact token.
    const auto token = stored_token();
    ASSERT_TRUE(token);
    // The slot is already filled by the login, so these four do not depend on the order in which
    // they run.
    batch(R"({"id":3,"cmd":"restore_session","args":{}})" "\n"
          R"({"id":4,"cmd":"list_available_groups","args":{}})" "\n"
          R"({"id":5,"cmd":"list_group_keys","args":{"groupId":1}})" "\n"
          R"({"id":6,"cmd":"get_saved_credentials","args":{}})" "\n");
    batch(R"({"id":7,"cmd":"logout","args":{}})" "\n");
    batch(R"({"id":8,"cmd":"get_saved_credentials","args":{}})" "\n");

    // Keyed by id because commands that run concurrently may answer in any order.
    std::map<int, json> answers;
    std::istringstream lines(out.str());
    for (std::string line; std::getline(lines, line);) {
        // Searches the raw line before parsing, so a token in any member, at any depth, is found.
        EXPECT_EQ(line.find(*token), std::string::npos) << "an answer carries the session token";
        EXPECT_EQ(line.find("sk-demo-"), std::string::npos) << "an answer carries an API key";
        auto j = json::parse(line);
        answers[j["id"].get<int>()] = j;
    }
    ASSERT_EQ(answers.size(), 8u);
    EXPECT_EQ(answers[1].dump(), R"({"id":1,"ok":null})");
    EXPECT_EQ(answers[2].dump(), R"({"id":2,"ok":{"email":"demo@nurelo.example","balance":128.45}})");
    EXPECT_EQ(answers[3].dump(), R"({"id":3,"ok":{"email":"demo@nurelo.example","balance":128.45}})");
    EXPECT_TRUE(answers[4].contains("ok"));
    EXPECT_EQ(answers[5]["ok"].size(), 2u);
    EXPECT_EQ(answers[6].dump(), R"({"id":6,"ok":{"email":"demo@nurelo.example","password":"nurelo-demo"}})");
    EXPECT_EQ(answers[7].dump(), R"({"id":7,"ok":null})");
    EXPECT_EQ(answers[8].dump(), R"({"id":8,"ok":null})");
}

}  // namespace
}  // namespace tandrel::test::account_session_test

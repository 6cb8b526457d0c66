// The refresh while signed in, against the reference relay: the account and
// the key each client is set to now, what a relay that refuses, stalls or
// answers garbage leaves, and the refresher's schedule around sign-in,
// sign-out and the user's commands.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "app/refresh.hpp"
#include "clients/claude.hpp"
#include "clients/codex.hpp"
#include "clients/signed_in_world.hpp"
#include "core/settings.hpp"

namespace tandrel::test::refresh_test {
using namespace tandrel::app;
namespace {

using namespace std::chrono_literals;

// A fault of the reference relay, its members set by `set`.
template <class F>
relay_sim::Fault fault(F&& set) {
    // Starts from a default fault, so a test names only the members it changes and can build the
    // fault inside a call or a table row.
    relay_sim::Fault f;
    set(f);
    return f;
}

// Runs single refreshes directly through refresh_once(), without the refresher's schedule. The
// helpers change one side at a time, the client's configuration or the relay's state, so a test
// can see which side a figure came from.
class Refresh : public test::SignedInWorld {
protected:
    // Needs a signed-in state: the token is dereferenced without a check.
    std::string token() { return *state_.copy_token(); }
    RefreshResult refresh() { return refresh_once(*services_, token(), cache_); }

    void enable_codex(std::int64_t key) {
        // A failed assertion here leaves only this helper; the calling test runs on and fails
        // further down as well.
        ASSERT_TRUE(clients::codex::enable_codex(*services_, state_, {.group_id = 1, .key_id = key, .model = "gpt-6.1-sol"}));
    }
    void configure_claude(std::int64_t key) {
        ASSERT_TRUE(clients::claude::configure_claude(*services_, state_, {.group_id = 3, .key_id = key, .model = "claude-sonnet-5"}));
    }
    void edit_key(std::int64_t id, const std::function<void(relay_sim::json&)>& change) {
        relay().edit([&](relay_sim::json& s) {
            // An id that no key has changes nothing and raises no error, so a mistyped id shows
            // only in the test's later checks.
            for (auto& k : s["keys"])
                if (k["id"] == id) change(k);
        });
    }

    // Kept across the refreshes of one test, so a later refresh can reuse what an earlier one
    // read.
    ProvisionedCache cache_;
};

TEST_F(Refresh, TheAccountAloneWhileNoClientIsSetUp) {
    auto r = refresh();
    ASSERT_EQ(r.outcome, Outcome::refreshed);
    EXPECT_EQ(r.figures.account.email, test::kDemoEmail);
    EXPECT_EQ(r.figures.account.balance, 128.45);
    EXPECT_TRUE(r.figures.clients.empty());
    EXPECT_GT(r.figures.taken_at, 0);
}

TEST_F(Refresh, EachClientsKeyWithWhatItHasLeftAsTheRelayHasItNow) {
    enable_codex(102);
    configure_claude(107);
    // Changed after both clients are set up, so the expected figures can only come from asking the
    // relay again.
    relay().edit([](relay_sim::json& s) { s["accounts"][0]["balance"] = 3.5; });
    // One dollar short of the quota of 50, so the key still counts as usable.
    edit_key(102, [](relay_sim::json& k) { k["quota_used"] = 49; });

    auto r = refresh();
    ASSERT_EQ(r.outcome, Outcome::refreshed);
    EXPECT_EQ(r.figures.account.balance, 3.5);
    ASSERT_EQ(r.figures.clients.size(), 2u);
    // The order is fixed: Codex before Claude Code. Other tests index into it as well.
    const ClientFigures& codex = r.figures.clients[0];
    EXPECT_EQ(codex.key.platform, "openai");
    ASSERT_TRUE(codex.key.key);
    EXPECT_EQ(codex.key.key->id, 102);
    EXPECT_EQ(codex.key.key->name, "工作电脑");
    EXPECT_EQ(codex.key.key->preview, "••••b102");
    EXPECT_EQ(codex.preview, "••••b102");
    EXPECT_EQ(codex.key.key->quota, 50);
    EXPECT_EQ(codex.key.key->quota_used, 49);
    EXPECT_EQ(codex.key.key->expires_at, "2099-12-31T23:59:59+08:00");
    EXPECT_TRUE(codex.key.usable);
    const ClientFigures& claude = r.figures.clients[1];
    EXPECT_EQ(claude.key.platform, "anthropic");
    ASSERT_TRUE(claude.key.key);
    EXPECT_EQ(claude.key.key->id, 107);
    EXPECT_EQ(claude.preview, "••••0107");
    EXPECT_TRUE(claude.key.usable);
}

TEST_F(Refresh, AKeyDeletedDisabledOrSpentIsNoLongerUsable) {
    enable_codex(102);
    configure_claude(107);
    // A disabled key and a spent one are both unusable but differ in what is left: the disabled
    // one has no listed key, the spent one keeps its figures.
    edit_key(107, [](relay_sim::json& k) { k["status"] = "disabled"; });
    // Used equals quota, 50 of 50, which already counts as spent.
    edit_key(102, [](relay_sim::json& k) { k["quota_used"] = 50; });
    auto spent = refresh();
    // An unusable key is something the refresh found out, not a failure of the refresh.
    ASSERT_EQ(spent.outcome, Outcome::refreshed);
    ASSERT_EQ(spent.figures.clients.size(), 2u);
    const ClientKey& codex = spent.figures.clients[0].key;
    EXPECT_FALSE(codex.usable);
    ASSERT_TRUE(codex.key);  // still on the relay, with its figures
    EXPECT_EQ(codex.key->quota_used, 50);
    EXPECT_FALSE(spent.figures.clients[1].key.usable);
    EXPECT_FALSE(spent.figures.clients[1].key.key);  // not among the usable keys
    EXPECT_EQ(spent.figures.clients[1].preview, "••••0107");

    relay().edit([](relay_sim::json& s) {
        auto& keys = s["keys"];
        keys.erase(std::remove_if(keys.begin(), keys.end(), [](const relay_sim::json& k) { return k["id"] == 102; }),
                   keys.end());
    });
    auto deleted = refresh();
    ASSERT_EQ(deleted.outcome, Outcome::refreshed);
    EXPECT_FALSE(deleted.figures.clients[0].key.usable);
    EXPECT_FALSE(deleted.figures.clients[0].key.key);
    // The preview outlives the key on the relay, so the panel can still say which key was lost.
    EXPECT_EQ(deleted.figures.clients[0].preview, "••••b102");
}

TEST_F(Refresh, ClientsTheProgramDidNotSetUpHaveNoLine) {
    // The relay's key in auth.json by hand, without the program's record of it;
    // and Claude Code pointed elsewhere.
    enable_codex(102);
    // Erased straight from the keychain, so auth.json still holds the key. The cache is emptied
    // too, so that no record read earlier can stand in for the erased one.
    keychain_.items.erase(std::string(relay::storage::kProvisioningItem));
    cache_ = {};
    test::put_file(box.home() / ".claude/settings.json",
                   R"({"env": {"ANTHROPIC_BASE_URL": "https://gateway.example", "ANTHROPIC_AUTH_TOKEN": "own"}})");
    auto r = refresh();
    ASSERT_EQ(r.outcome, Outcome::refreshed);
    EXPECT_TRUE(r.figures.clients.empty());

    // After 恢复原 ChatGPT 配置 the provisioned key is no longer the client's.
    enable_codex(102);
    // The client is set up again just before, so the empty list that follows is due to the reset
    // and not to the record erased above.
    ASSERT_TRUE(clients::codex::reset_chatgpt_login(*services_));
    EXPECT_TRUE(refresh().figures.clients.empty());
}

TEST_F(Refresh, TheProvisioningRecordIsReadOnceWhileCodexKeepsItsKey) {
    enable_codex(102);
    ASSERT_EQ(refresh().figures.clients.size(), 1u);
    // Counted after the first refresh, which may read the keychain. An equal count after the
    // second shows that it made no keychain call at all.
    const int calls = keychain_.calls;
    ASSERT_EQ(refresh().figures.clients.size(), 1u);
    EXPECT_EQ(keychain_.calls, calls);
}

TEST_F(Refresh, ARefusedSessionIsGone) {
    relay().revoke_tokens();
    EXPECT_EQ(refresh().outcome, Outcome::session_gone);
    // Also when only a key's call finds it out.
    ASSERT_TRUE(state_.store_token(relay().issue_token(test::kDemoEmail)));
    enable_codex(102);
    // The account's call still succeeds; a 401 from the key's call alone must end the session too,
    // rather than count as an ordinary failure.
    relay().set_fault("GET /keys/{id}", fault([](auto& f) { f.status = 401; }));
    EXPECT_EQ(refresh().outcome, Outcome::session_gone);
}

TEST_F(Refresh, GarbageOrAStallIsAFailureWithinTheRelayBounds) {
    // Without a client set up no key would be asked for, and the rows for GET /keys/{id} would
    // have nothing to break.
    enable_codex(102);
    struct Row {
        const char* endpoint;
        relay_sim::Fault fault;
    };
    // Covers a body that is not JSON, error statuses, a stall, and well-formed JSON whose id is
    // text instead of a number. All of them must give failed, not session_gone, which would sign
    // the user out over a passing fault.
    const Row rows[] = {
        {"GET /auth/me", fault([](auto& f) { f.body = "<html>"; })},
        {"GET /auth/me", fault([](auto& f) { f.status = 502, f.not_json = true; })},
        {"GET /auth/me", fault([](auto& f) { f.stall = true; })},
        {"GET /keys/{id}", fault([](auto& f) { f.status = 500; })},
        {"GET /keys/{id}", fault([](auto& f) { f.body = R"({"code":0,"data":{"id":"x"}})"; })},
    };
    core::Settings quick = settings();
    // Keeps the stalled row short: it ends after about 300 ms instead of the fixture's own limit.
    quick.stall_limit = 300ms;
    core::Services sv{quick, runtime_, keychain_, workspace_};
    for (const auto& row : rows) {
        // A fault left over on GET /auth/me would fail the later rows before their own endpoint
        // was reached.
        relay().clear_faults();
        relay().set_fault(row.endpoint, row.fault);
        EXPECT_EQ(refresh_once(sv, token(), cache_).outcome, Outcome::failed) << row.endpoint;
    }
}

TEST(RefreshSchedule, TheIntervalDoublesAfterEachFailureUpToAnHour) {
    using std::chrono::seconds;
    EXPECT_EQ(next_wait(seconds(900), 0), seconds(900));
    // Each failure doubles the interval: 900 s becomes 1800 and then 3600, where it stops. From 60
    // s, three failures give 60 × 8 = 480, still under the cap.
    EXPECT_EQ(next_wait(seconds(900), 1), seconds(1800));
    EXPECT_EQ(next_wait(seconds(900), 2), seconds(3600));
    // Forty doublings of 900 s would be trillions of hours, so a long run of failures must stay at
    // the cap.
    EXPECT_EQ(next_wait(seconds(900), 40), seconds(3600));
    EXPECT_EQ(next_wait(seconds(60), 3), seconds(480));
    EXPECT_EQ(next_wait(seconds(7200), 2), seconds(7200));  // an interval over an hour is never shortened
}

TEST(RefreshSchedule, TheRelayCommandsAreTheTablesCommands) {
    for (auto name : {"login", "restore_session", "list_available_groups", "list_group_keys", "enable_codex",
                      "configure_claude"}) {
        EXPECT_TRUE(calls_relay(name)) << name;
        // Ties the names to the command table: a command renamed there but not in calls_relay()
        // fails here.
        EXPECT_TRUE(Dispatcher::is_command(name)) << name;
    }
    for (auto name : {"logout", "get_saved_credentials", "get_client_config", "reset_chatgpt_login"})
        EXPECT_FALSE(calls_relay(name)) << name;
}

// What the refresher's hooks were told, waited for by the test.
struct Told final : Events {
    // Guards the lists below, which the hooks fill while a test waits on them.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Figures> figures;
    // Runs parallel to figures: entry i is what set off the refresh that brought figures[i].
    std::vector<Trigger> triggers;
    std::vector<Alert> alerts;
    std::vector<Trigger> ended;
    std::vector<std::string> events;  // "name data"

    void emit(std::string_view name, const nlohmann::ordered_json& data) override {
        note([&] { events.push_back(std::string(name) + " " + data.dump()); });
    }

    // The hooks hold a pointer to this object, so it must outlive the refresher. In these tests it
    // is a fixture member and the refresher a local, which is destroyed first.
    Refresher::Hooks hooks() {
        Refresher::Hooks h;
        // Both are pushed under one lock, so a test that sees the nth figures also finds the nth
        // trigger.
        h.refreshed = [this](const Figures& f, Trigger t) { note([&] { figures.push_back(f), triggers.push_back(t); }); };
        h.alert = [this](const Alert& a) { note([&] { alerts.push_back(a); }); };
        h.session_ended = [this](Trigger t) { note([&] { ended.push_back(t); }); };
        return h;
    }
    template <class F>
    void note(F&& f) {
        {
            std::lock_guard lock(mutex);
            f();
        }
        // Sent after the lock is released, so a woken waiter does not at once block on it.
        changed.notify_all();
    }
    template <class P>
    bool wait(P&& done) {
        std::unique_lock lock(mutex);
        // The condition runs with the lock held and is tried before the first sleep, so a change
        // made before the wait is not missed. After 30 s without it the result is false and the
        // test's assertion fails.
        return changed.wait_for(lock, 30s, done);
    }
};

class Refresher_ : public Refresh {
protected:
    Answer signed_in_answer() { return {true, R"({"email":"demo@nurelo.example","balance":128.45})"}; }
    // As a login runs: the token is stored while the command runs.
    void sign_in(Refresher& r, bool store = false) {
        // The refresher learns of a command only through started() and ended(), so both are called
        // here as a dispatcher would around the real work.
        r.started("login");
        if (store) {
            // Needed only where the token was cleared before; otherwise the fixture's own token is
            // still there.
            ASSERT_TRUE(state_.store_token(relay().issue_token(test::kDemoEmail)));
        }
        r.ended("login", signed_in_answer());
    }
    Told told;
};

TEST_F(Refresher_, SignedOutNothingReachesTheRelay) {
    ASSERT_TRUE(state_.clear_token());
    Refresher r(*services_, state_, told);
    r.start(told.hooks());
    // Neither call may run, now or later: a refresh held back until the sign-in would show up as a
    // second request or another first trigger.
    r.refresh_now(Trigger::network);
    r.refresh_now(Trigger::user);
    // The first refresh that runs is the sign-in's, and the relay saw only it.
    relay().clear_requests();
    sign_in(r, /*store=*/true);
    ASSERT_TRUE(told.wait([&] { return told.figures.size() == 1; }));
    EXPECT_EQ(told.triggers[0], Trigger::signed_in);
    const auto seen = relay().requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, "/api/v1/auth/me");
}

TEST_F(Refresher_, TheIntervalRefreshesAgainAndAlertsOnceAsTheBalanceFalls) {
    core::Settings every_second = settings();
    every_second.refresh_interval = 1s;
    Refresher r(core::Services{every_second, runtime_, keychain_, workspace_}, state_, told);
    r.start(told.hooks());
    // Below the limit of US$5.00 before the sign-in, so the quiet first refresh already finds the
    // condition and the scheduled ones have nothing new to alert.
    relay().edit([](relay_sim::json& s) { s["accounts"][0]["balance"] = 4.5; });
    sign_in(r);  // quiet: the user sees the balance the sign-in answered with
    ASSERT_TRUE(told.wait([&] { return told.figures.size() >= 3; }));
    EXPECT_TRUE(told.alerts.empty());

    relay().edit([](relay_sim::json& s) { s["accounts"][0]["balance"] = 6; });
    const std::size_t before = told.figures.size();
    // The test must wait until a refresh has seen 6. Were the balance lowered at once, the
    // refresher could go from 4.5 to 2 without the condition ever ending, and no alert would come.
    ASSERT_TRUE(told.wait([&] { return told.figures.size() > before && told.figures.back().account.balance == 6; }));
    relay().edit([](relay_sim::json& s) { s["accounts"][0]["balance"] = 2; });
    ASSERT_TRUE(told.wait([&] { return !told.alerts.empty(); }));
    const std::size_t after = told.figures.size();
    // Two more refreshes at the low balance give a repeated alert the chance to appear before the
    // count is checked.
    ASSERT_TRUE(told.wait([&] { return told.figures.size() >= after + 2; }));
    ASSERT_EQ(told.alerts.size(), 1u);
    EXPECT_EQ(told.alerts[0].id, "balance-low");
    // Starts at 1 because the first refresh is the sign-in's.
    for (std::size_t i = 1; i < told.triggers.size(); ++i) EXPECT_EQ(told.triggers[i], Trigger::schedule);
}

TEST_F(Refresher_, ARefusedSessionSignsOutAsRestoreSessionWouldAndAlertsOnce) {
    // Puts a remembered session in the keychain, so that its removal can be checked below and not
    // just its absence.
    ASSERT_TRUE(relay::storage::save(keychain_, relay::storage::kSessionItem, relay::storage::Session{token()}));
    Refresher r(*services_, state_, told);
    r.start(told.hooks());
    sign_in(r);
    ASSERT_TRUE(told.wait([&] { return told.figures.size() == 1; }));
    relay().revoke_tokens();
    r.refresh_now(Trigger::wake);
    // Waits for both, since the hook and the alert are noted separately and either may arrive
    // first.
    ASSERT_TRUE(told.wait([&] { return told.ended.size() == 1 && !told.alerts.empty(); }));
    EXPECT_EQ(told.ended[0], Trigger::wake);
    EXPECT_FALSE(state_.copy_token());
    EXPECT_FALSE(keychain_.items.contains(std::string(relay::storage::kSessionItem)));
    ASSERT_EQ(told.alerts.size(), 1u);
    EXPECT_EQ(told.alerts[0].id, "session-ended");
    EXPECT_EQ(told.alerts[0].title, "Nurelo 登录会话已失效");
    EXPECT_EQ(told.events.back(), "session_ended null");
}

TEST_F(Refresher_, TheUsersOwnRefreshFindingTheSessionGoneAlertsNothing) {
    Refresher r(*services_, state_, told);
    r.start(told.hooks());
    sign_in(r);
    ASSERT_TRUE(told.wait([&] { return told.figures.size() == 1; }));
    relay().revoke_tokens();
    // The same loss of session as in the test before, but with Trigger::user: the session still
    // ends and the hook is told, while the alert is left out.
    r.refresh_now(Trigger::user);
    ASSERT_TRUE(told.wait([&] { return told.ended.size() == 1; }));
    EXPECT_EQ(told.ended[0], Trigger::user);
    EXPECT_TRUE(told.alerts.empty());
}

TEST_F(Refresher_, ARefreshAskedForDuringARelayCommandRunsOnceItEnds) {
    Refresher r(*services_, state_, told);
    r.start(told.hooks());
    sign_in(r);
    ASSERT_TRUE(told.wait([&] { return told.figures.size() == 1; }));
    // A command for which calls_relay() is true, so the refresh asked for next has to wait for its
    // ended().
    r.started("list_group_keys");
    r.refresh_now(Trigger::user);
    relay().clear_requests();
    r.ended("list_group_keys", {true, "[]"});
    ASSERT_TRUE(told.wait([&] { return told.figures.size() == 2; }));
}

TEST_F(Refresher_, AClientActionRefreshesTheClientsKeys) {
    Refresher r(*services_, state_, told);
    r.start(told.hooks());
    sign_in(r);
    ASSERT_TRUE(told.wait([&] { return told.figures.size() == 1; }));
    EXPECT_TRUE(told.figures[0].clients.empty());
    r.started("enable_codex");
    // The real setup runs between started() and ended(), so the refresh that follows finds the new
    // key in the client's configuration.
    enable_codex(102);
    r.ended("enable_codex", {true, "{}"});
    ASSERT_TRUE(told.wait([&] { return told.figures.size() == 2; }));
    // The command's end sets off this refresh by itself; the test never calls refresh_now().
    EXPECT_EQ(told.triggers[1], Trigger::client_changed);
    ASSERT_EQ(told.figures[1].clients.size(), 1u);
    EXPECT_EQ(told.figures[1].clients[0].key.key->id, 102);
    // Each refresh tells the page the account, then each client's key.
    EXPECT_EQ(told.events, (std::vector<std::string>{
                               R"(account {"email":"demo@nurelo.example","balance":128.45})",
                               R"(account {"email":"demo@nurelo.example","balance":128.45})",
                               R"(client_key {"platform":"openai","key":{"id":102,"name":"工作电脑","preview":"••••b102",)"
                               R"("quota":50.0,"quota_used":8.2,"expires_at":"2099-12-31T23:59:59+08:00"},"usable":true})",
                           }));
}

TEST_F(Refresher_, ARefreshThatFailsTellsNothingAndAlertsNothing) {
    Refresher r(*services_, state_, told);
    r.start(told.hooks());
    sign_in(r);
    ASSERT_TRUE(told.wait([&] { return told.figures.size() == 1; }));
    // Garbage once, under a balance that would be warned of: the failed
    // refresh tells nobody anything; the next one (asked for while the
    // first runs) tells the new figures, and alerts for them.
    relay().edit([](relay_sim::json& s) { s["accounts"][0]["balance"] = 1; });
    // Only one answer is spoilt, so the next refresh gets good figures. The delay keeps the
    // failing refresh running long enough for the second request to arrive during it.
    relay().set_fault("GET /auth/me", fault([](auto& f) { f.body = "<html>", f.delay = 200ms, f.times = 1; }));
    r.refresh_now(Trigger::network);
    ASSERT_TRUE(told.wait([&] { return relay().requests().size() >= 2; }));
    r.refresh_now(Trigger::network);
    ASSERT_TRUE(told.wait([&] { return told.figures.size() == 2; }));
    EXPECT_EQ(told.figures[1].account.balance, 1);
    // One from the sign-in and one from the last refresh; a third would mean the failed refresh
    // had told the page something.
    EXPECT_EQ(std::count_if(told.events.begin(), told.events.end(),
                            [](const std::string& e) { return e.starts_with("account "); }),
              2);
    ASSERT_EQ(told.alerts.size(), 1u);
    EXPECT_EQ(told.alerts[0].id, "balance-low");
}

TEST_F(Refresher_, FiguresOfASessionSignedOutMeanwhileAreDropped) {
    Refresher r(*services_, state_, told);
    r.start(told.hooks());
    // Holds the first session's answer back for half a second, while the token is cleared and
    // another session begins.
    relay().set_fault("GET /auth/me", fault([](auto& f) { f.delay = 500ms, f.times = 1; }));
    sign_in(r);
    // Signed out while the sign-in's refresh waits on the relay.
    ASSERT_TRUE(state_.clear_token());
    r.ended("logout", {true, "null"});
    // The new session's refresh should not be delayed by a fault meant for the first.
    relay().clear_faults();
    sign_in(r, /*store=*/true);
    ASSERT_TRUE(told.wait([&] { return !told.figures.empty(); }));
    // Only the second session's refresh was told.
    EXPECT_EQ(told.figures.size(), 1u);
}

}  // namespace
}  // namespace tandrel::test::refresh_test

// The waiting, matching and messages of client control, over a scripted
// workspace whose clock only moves when the algorithm sleeps.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "clients/platform/platform.hpp"
#include "platform_texts.hpp"
#include "support/scripted_workspace.hpp"

namespace tandrel::test::platform_algorithms_test {
namespace {

using namespace clients;
using namespace clients::platform;

using namespace std::chrono_literals;

constexpr std::string_view kNotStopped = "客户端未能退出，请完全退出 ChatGPT / Codex 后重试。";
constexpr std::string_view kRestartBusy = "另一个 Nurelo 正在重启客户端，请稍后重试。";

using core::os::InstalledApp;
using core::os::LookupFailure;
using core::os::OpenOutcome;
using test::ScriptedApp;

// The shared scripted workspace, checking what client control asks of it: the
// client's identifier, the located path, and polls of 100 ms.
struct ScriptedWorkspace final : test::ScriptedWorkspace {
    std::expected<std::shared_ptr<const InstalledApp>, LookupFailure> installed_app(std::string_view id) override {
        EXPECT_EQ(id, kBundleId);
        return test::ScriptedWorkspace::installed_app(id);
    }
    OpenOutcome open_application(const InstalledApp& app) override {
        EXPECT_EQ(app.path, "/Applications/Codex.app");
        return test::ScriptedWorkspace::open_application(app);
    }
    void sleep_for(std::chrono::milliseconds d) override {
        EXPECT_EQ(d, 100ms);
        test::ScriptedWorkspace::sleep_for(d);
    }
};

const InstalledApp kCodex("/Applications/Codex.app");

TEST(FindClient, EachLookupFailureHasItsMessage) {
    const struct {
        LookupFailure failure;
        std::string_view message;
    } cases[] = {
        {LookupFailure::not_registered, "未找到 Codex / ChatGPT 工作客户端，请先安装 macOS 版 Codex 客户端并打开一次。"},
        {LookupFailure::no_path, "无法读取 macOS 客户端安装位置。"},
        {LookupFailure::unavailable, "客户端安装位置不可用，请重新安装后重试。"},
        {LookupFailure::incomplete, "客户端安装不完整，请重新安装后重试。"},
        {LookupFailure::unmatchable, "无法安全识别客户端进程（启动项的运行方式不受支持），未做任何更改。"},
    };
    for (const auto& c : cases) {
        ScriptedWorkspace ws;
        ws.lookup = std::unexpected(c.failure);
        const auto found = find_client(ws);
        ASSERT_FALSE(found);
        EXPECT_EQ(found.error(), c.message);
    }
}

// A path in bytes that are not UTF-8 is kept as it is: its processes are
// matched by those bytes, never by the path with the bytes replaced, which
// is only its text form.
TEST(FindClient, PathKeepsItsRawBytes) {
    const struct {
        std::string raw;
        std::string repaired;  // invalid sequences replaced by U+FFFD
    } cases[] = {
        {"/Applications/Codex.app", "/Applications/Codex.app"},
        {"/opt/客户端/codex", "/opt/客户端/codex"},
        {"/opt/a\xFF" "b", "/opt/a\xEF\xBF\xBD" "b"},
        {"/opt/\xE5\xAE/x", "/opt/\xEF\xBF\xBD/x"},
        {"/\xC0\xAF", "/\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"/\xED\xA0\x80", "/\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"/\xF0\x9F\x98\x80", "/\xF0\x9F\x98\x80"},
        {"/\xF4\x90\x80\x80", "/\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"/end\xF0\x9F\x98", "/end\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        ScriptedWorkspace ws;
        ws.lookup = c.raw;
        const auto found = find_client(ws);
        ASSERT_TRUE(found);
        EXPECT_EQ((*found)->path, c.raw);
        EXPECT_EQ((*found)->text(), c.repaired);
        ws.add(c.raw, std::string(kBundleId), 10);
        if (c.repaired != c.raw) ws.add(c.repaired, std::string(kBundleId), 11);
        ws.add(c.raw + "x", "other", 12);
        EXPECT_EQ(running_clients(ws, **found).size(), 1u) << c.raw;
    }
}

TEST(RunningClients, BelongByPathComponents) {
    const struct {
        std::string helpers;
        std::optional<std::string> path;
        bool belongs;
    } cases[] = {
        {"Contents", "/Applications/Codex.app", true},
        {"Contents", "/Applications//Codex.app/", true},
        {"Contents", "/Applications/Codex.app/Contents", true},
        {"Contents", "/Applications/Codex.app/Contents/Frameworks/Codex Helper.app", true},
        {"Contents", "/Applications/Codex.app/Resources/Other.app", false},
        {"Contents", "/Applications/Codex.apple", false},
        {"Contents", "/Applications/Codex.app.bak", false},
        {"Contents", "/Applications", false},
        {"Contents", "Applications/Codex.app", false},
        {"Contents", "", false},
        {"Contents", std::nullopt, false},
        // Linux: helpers sit in the client's own folder.
        {"", "/Applications/Codex.app/fake-client-helper", true},
        {"", "/Applications/Codex.app/sub/helper", true},
        {"", "/Applications/Codex.appx/helper", false},
    };
    for (const auto& c : cases) {
        ScriptedWorkspace ws;
        ws.helpers = c.helpers;
        ws.add("/elsewhere/Other.app", "other", 7);
        auto app = ws.add("", "", 8);
        app->path = c.path;
        const auto found = running_clients(ws, kCodex);
        EXPECT_EQ(found.size(), c.belongs ? 1u : 0u) << c.path.value_or("(none)") << " helpers=" << c.helpers;
    }
}

TEST(RunningClients, ReportedPathIsCanonicalisedFirst) {
    namespace fs = std::filesystem;
    const fs::path root = fs::temp_directory_path() / ("platform-canon-" + std::to_string(getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "real/Codex.app/Contents/Helper.app");
    fs::create_directory_symlink(root / "real", root / "link");
    const std::string client = fs::canonical(root / "real/Codex.app").string();

    ScriptedWorkspace ws;
    ws.add((root / "link/Codex.app").string(), std::string(kBundleId), 10);
    ws.add((root / "link/Codex.app/Contents/Helper.app").string(), "helper", 11);
    ws.add((root / "link/Codex.app/Contents/../../Codex.app").string(), "dots", 12);
    // Does not exist: compared as reported.
    ws.add(client + "/Contents/Gone.app", "gone", 13);
    const auto found = running_clients(ws, InstalledApp(client));
    std::vector<std::int64_t> pids;
    for (const auto& app : found) pids.push_back(app->process_identifier());
    EXPECT_EQ(pids, (std::vector<std::int64_t>{10, 11, 12, 13}));
    fs::remove_all(root);
}

TEST(StopClient, NoInstanceSucceedsWithoutWaiting) {
    ScriptedWorkspace ws;
    ws.add("/Applications/Other.app", "com.other", 5);
    EXPECT_TRUE(stop_client(ws, kCodex));
    EXPECT_EQ(ws.sleeps, 0);
    EXPECT_EQ(ws.apps[0]->terminate_calls, 0);
}

TEST(StopClient, AsksEveryInstanceOnceAndWaitsForAll) {
    ScriptedWorkspace ws;
    auto main = ws.add_main(100);
    auto helper = ws.add("/Applications/Codex.app/Contents/Frameworks/Helper.app", "com.openai.codex.helper", 101);
    auto other = ws.add("/Applications/Other.app", "com.other", 102);
    helper->quits_on_terminate = false;
    // The helper quits on its own a little later.
    ws.on_sleep = [&] {
        if (ws.elapsed >= 1200ms) helper->terminated = true;
    };
    EXPECT_TRUE(stop_client(ws, kCodex));
    EXPECT_EQ(main->terminate_calls, 1);
    EXPECT_EQ(helper->terminate_calls, 1);
    EXPECT_EQ(other->terminate_calls, 0);
    EXPECT_EQ(helper->force_calls, 0);
    EXPECT_EQ(ws.elapsed, 1200ms);
}

TEST(StopClient, ForcesFromFiveWholeSecondsOn) {
    ScriptedWorkspace ws;
    auto stubborn = ws.add_main(100);
    stubborn->quits_on_terminate = false;
    auto polite = ws.add("/Applications/Codex.app/Contents/Helper.app", "helper", 101);
    EXPECT_TRUE(stop_client(ws, kCodex));
    EXPECT_EQ(stubborn->terminate_calls, 1);
    ASSERT_TRUE(stubborn->first_force);
    EXPECT_EQ(*stubborn->first_force, 5s);  // 4.9 s is still 4 whole seconds
    EXPECT_EQ(polite->force_calls, 0);      // already gone when forcing began
}

TEST(StopClient, GivesUpAtTenSecondsForcingEveryPass) {
    ScriptedWorkspace ws;
    auto immortal = ws.add_main(100);
    immortal->quits_on_terminate = false;
    immortal->dies_on_force = false;
    const auto stopped = stop_client(ws, kCodex);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), kNotStopped);
    EXPECT_EQ(ws.elapsed, 10s);
    EXPECT_EQ(immortal->terminate_calls, 1);
    EXPECT_EQ(immortal->force_calls, 50);  // every 100 ms from 5.0 s to 9.9 s
}

TEST(StopClient, WatchesOnlyTheInstancesListedAtTheStart) {
    ScriptedWorkspace ws;
    auto main = ws.add_main(100);
    main->quits_on_terminate = false;
    std::shared_ptr<ScriptedApp> late;
    ws.on_sleep = [&] {
        if (!late) {
            late = ws.add_main(200);
            late->quits_on_terminate = false;
            late->dies_on_force = false;
        }
    };
    EXPECT_TRUE(stop_client(ws, kCodex));
    EXPECT_EQ(late->terminate_calls, 0);
    EXPECT_EQ(late->force_calls, 0);
}

TEST(LaunchClient, OpenerFailuresHaveTheirMessages) {
    const struct {
        OpenOutcome outcome;
        std::string_view message;
    } cases[] = {
        {OpenOutcome::not_run, "无法启动客户端，请从「应用程序」手动打开 ChatGPT / Codex。"},
        {OpenOutcome::failed, "macOS 未能启动客户端，请从「应用程序」手动打开 ChatGPT / Codex。"},
    };
    for (const auto& c : cases) {
        ScriptedWorkspace ws;
        ws.add_main(100);  // even a running client is not looked at
        ws.open_outcome = c.outcome;
        const auto pid = launch_client(ws, kCodex);
        ASSERT_FALSE(pid);
        EXPECT_EQ(pid.error(), c.message);
        EXPECT_EQ(ws.sleeps, 0);
    }
}

// A start hands over to an instance that already runs: that one is no proof
// that the client came up again.
TEST(LaunchClient, AnInstanceRunningBeforeTheStartIsNoProof) {
    ScriptedWorkspace ws;
    ws.add("/Applications/Codex.app/Contents/Helper.app", "com.openai.codex.helper", 90);
    ws.add_main(100);
    const auto pid = launch_client(ws, kCodex);
    ASSERT_FALSE(pid);
    EXPECT_EQ(pid.error(), kNotSeen);
    EXPECT_EQ(ws.opens, 1);
    EXPECT_EQ(ws.elapsed, 10s);
}

TEST(LaunchClient, WaitsForTheMainApplicationToAppear) {
    ScriptedWorkspace ws;
    ws.on_sleep = [&] {
        if (ws.elapsed == 3s) ws.add_main(4242);
    };
    const auto pid = launch_client(ws, kCodex);
    ASSERT_TRUE(pid);
    EXPECT_EQ(*pid, 4242u);
    EXPECT_EQ(ws.elapsed, 3s);
}

TEST(LaunchClient, HelpersAndOthersAreNoProofOfStart) {
    ScriptedWorkspace ws;
    ws.add("/Applications/Codex.app/Contents/Helper.app", "com.openai.codex.helper", 90);
    // The right identifier, but not from this client.
    ws.add("/Applications/Elsewhere.app", std::string(kBundleId), 91);
    const auto pid = launch_client(ws, kCodex);
    ASSERT_FALSE(pid);
    EXPECT_EQ(pid.error(), kNotSeen);
    EXPECT_EQ(ws.elapsed, 10s);
}

TEST(LaunchClient, FirstMainInstanceDecidesThePass) {
    // A terminated main instance is passed over.
    {
        ScriptedWorkspace ws;
        ws.on_sleep = [&] {
            if (ws.elapsed != 100ms) return;
            ws.add_main(100)->terminated = true;
            ws.add_main(101);
        };
        const auto pid = launch_client(ws, kCodex);
        ASSERT_TRUE(pid);
        EXPECT_EQ(*pid, 101u);
    }
    // One without a process id yet ends the pass; a later pass takes it.
    {
        ScriptedWorkspace ws;
        std::shared_ptr<test::ScriptedApp> first;
        ws.on_sleep = [&] {
            if (ws.elapsed == 100ms) {
                first = ws.add_main(0);
                ws.add_main(101);
            }
            if (ws.elapsed == 500ms) first->pid = 100;
        };
        const auto pid = launch_client(ws, kCodex);
        ASSERT_TRUE(pid);
        EXPECT_EQ(*pid, 100u);
        EXPECT_EQ(ws.elapsed, 500ms);
    }
}

// The single-instance lock: a live owner is waited out (a start would hand
// over to it), for as long as the stop may take; one that never lets go
// fails the stop, and nothing unlisted is signalled.
TEST(StopClient, WaitsUntilTheInstanceLockHasNoLiveOwner) {
    const struct {
        const char* what;
        std::chrono::milliseconds held_for;
        bool stops;
        std::chrono::milliseconds took;
    } cases[] = {
        {"free", 0ms, true, 0ms},
        {"let go after 2 s", 2000ms, true, 2000ms},
        {"never let go", 60000ms, false, 10000ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedWorkspace ws;
        ws.lock_held = [&] { return ws.elapsed < c.held_for; };
        const auto stopped = stop_client(ws, kCodex);
        EXPECT_EQ(stopped.has_value(), c.stops);
        if (!c.stops) {
            EXPECT_EQ(stopped.error(), kNotStopped);
        }
        EXPECT_EQ(ws.elapsed, c.took);
    }
    // Its instances gone, the client still waits for the lock.
    ScriptedWorkspace ws;
    auto main = ws.add_main(100);
    ws.lock_held = [&] { return ws.elapsed < 1500ms; };
    ASSERT_TRUE(stop_client(ws, kCodex));
    EXPECT_TRUE(main->terminated);
    EXPECT_EQ(ws.elapsed, 1500ms);
}

// The restart turn is waited for while another program holds it, as long as
// the longest turn of ours could last; one that never lets go is a message.
TEST(RestartTurn, IsWaitedForUpToThirtySeconds) {
    const struct {
        const char* what;
        std::chrono::milliseconds held_for;
        bool taken;
        std::chrono::milliseconds took;
    } cases[] = {
        {"free", 0ms, true, 0ms},
        {"given up after 12 s", 12000ms, true, 12000ms},
        {"never given up", 600000ms, false, 30000ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedWorkspace ws;
        ws.record.starts = 7;
        ws.turn_busy = [&] { return ws.elapsed < c.held_for; };
        auto turn = take_restart_turn(ws);
        ASSERT_EQ(turn.has_value(), c.taken);
        if (c.taken) {
            EXPECT_NE(turn->held, nullptr);
            EXPECT_EQ(turn->starts_before, 7u);  // as it was before the wait
        } else {
            EXPECT_EQ(turn.error(), kRestartBusy);
        }
        EXPECT_EQ(ws.elapsed, c.took);
    }
}

// A start is noted before it is asked for, and what it brought up once seen.
TEST(RestartTurn, LaunchNotesTheStartBeforeAskingForIt) {
    ScriptedWorkspace ws;
    ws.record = {3, 77};
    ws.open_starts_client = true;
    auto turn = take_restart_turn(ws);
    ASSERT_TRUE(turn);
    const auto pid = launch_client(ws, kCodex, *turn);
    ASSERT_TRUE(pid);
    ASSERT_EQ(ws.notes.size(), 2u);
    EXPECT_EQ(ws.notes[0].starts, 4u);
    EXPECT_EQ(ws.notes[0].started, 0);
    EXPECT_EQ(ws.notes[1].starts, 4u);
    EXPECT_EQ(ws.notes[1].started, static_cast<std::int64_t>(*pid));

    // A start that is not seen leaves nothing for the next turn to rely on.
    ScriptedWorkspace unseen;
    auto other = take_restart_turn(unseen);
    ASSERT_TRUE(other);
    ASSERT_FALSE(launch_client(unseen, kCodex, *other));
    EXPECT_EQ(unseen.record.starts, 1u);
    EXPECT_EQ(unseen.record.started, 0);
}

// Another program of ours restarted the client while this one waited for
// its turn: when that start was asked for after this turn was, and its main
// application still runs, the restart is done; otherwise this program
// restarts the client itself.
TEST(RestartClient, AStartAnotherProgramAskedForLaterIsTheRestart) {
    const struct {
        const char* what;
        bool started_later;  // asked for after this program asked for its turn
        bool seen;           // the other program saw its main application
        bool still_runs;
        bool done;
    } cases[] = {
        {"started later, still running", true, true, true, true},
        {"started before the turn was asked for", false, true, true, false},
        {"started later, but gone again", true, true, false, false},
        {"started later, never seen", true, false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedWorkspace ws;
        ws.open_starts_client = true;
        auto old = ws.add_main(100);
        std::shared_ptr<ScriptedApp> theirs;
        // The other program's turn: it stops the client and starts it again.
        auto other_restarts = [&] {
            old->terminated = true;
            theirs = ws.add_main(200);
            ws.record = {ws.record.starts + 1, c.seen ? 200 : 0};
            if (!c.still_runs) theirs->terminated = true;
        };
        if (!c.started_later) other_restarts();
        ws.turn_busy = [&] { return ws.elapsed < 2s; };
        ws.on_sleep = [&] {
            if (c.started_later && ws.elapsed == 1s) other_restarts();
        };
        auto turn = take_restart_turn(ws);
        ASSERT_TRUE(turn);
        ASSERT_TRUE(restart_client(ws, kCodex, *turn));
        if (c.done) {
            EXPECT_EQ(ws.opens, 0);
            EXPECT_EQ(theirs->terminate_calls, 0);
        } else {
            EXPECT_EQ(ws.opens, 1);
            if (c.still_runs) {
                EXPECT_EQ(theirs->terminate_calls, 1);
            }
            EXPECT_EQ(ws.record.starts, 2u);
            EXPECT_GT(ws.record.started, 200);
        }
    }
}

}  // namespace
}  // namespace tandrel::test::platform_algorithms_test

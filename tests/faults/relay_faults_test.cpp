// The relay misbehaving under the real program's headless mode: connections
// dropped before the head or in the middle of the body, slow answers, and
// bodies that are very deep or very large. Each such request ends with its
// message; the program survives, and other requests go on meanwhile.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fstream>

#include "faults/stdio_child.hpp"
#include "faults/world.hpp"

namespace tandrel::test::relay_faults_test {
namespace {

constexpr const char* kGroups = "GET /groups/available";
constexpr const char* kConnect = "无法连接到中转站，请检查网络后重试。";
constexpr const char* kRead = "无法读取中转站响应。";
constexpr const char* kUnrecognised = "中转站返回了无法识别的数据。";

std::string nested(std::size_t depth, std::string_view open, std::string_view inner, std::string_view close) {
    std::string s;
    s.reserve(depth * (open.size() + close.size()) + inner.size());
    for (std::size_t i = 0; i < depth; ++i) s += open;
    s += inner;
    for (std::size_t i = 0; i < depth; ++i) s += close;
    return s;
}

relay_sim::Fault raw(int status, std::string body) {
    relay_sim::Fault f;
    f.status = status;
    f.body = std::move(body);
    return f;
}

class RelayFaults : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_PRIVATE_WORLD("unlocked");
        world_.emplace(/*with_client=*/false);
        start({});
    }
    void TearDown() override {
        stop();
        world_.reset();
    }

    // The program, signed in, with `extra` added to the world's environment.
    void start(const std::map<std::string, std::string>& extra) {
        auto env = world_->env();
        for (const auto& [k, v] : extra) env[k] = v;
        program_.emplace(NURELO_BIN, env);
        auto login = program_->call("login", "login",
                                    {{"email", test::kDemoEmail}, {"password", test::kDemoPassword},
                                     {"rememberCredentials", false}});
        ASSERT_TRUE(login && login->contains("ok")) << (login ? login->dump() : "no answer");
    }
    void stop() {
        if (!program_) return;
        auto status = program_->finish(60s);
        EXPECT_TRUE(status) << "the program did not end after its input closed";
        if (status) {
            EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << program_->standard_error();
        }
        program_.reset();
    }
    // The same program with the relay's stall limit shortened.
    void restart_with_stall_limit(std::chrono::milliseconds limit) {
        stop();
        start({{"NURELO_DEV_STALL_MS", std::to_string(limit.count())}});
    }

    relay_sim::Relay& relay() { return world_->relay().sim(); }
    StdioChild& program() { return *program_; }

    std::optional<World> world_;
    std::optional<StdioChild> program_;
};

TEST_F(RelayFaults, EachBrokenAnswerEndsWithItsMessageAndTheProgramGoesOn) {
    struct Case {
        const char* name;
        relay_sim::Fault fault;
        std::string expected_error;
    };
    relay_sim::Fault closed, cut, cut_large;
    closed.close_before_answer = true;
    cut.cut_body = true;
    cut_large = raw(200, "{\"code\":0,\"data\":[" + std::string(8u << 20, ' ') + "]}");
    cut_large.cut_body = true;
    const std::string deep_message(4u << 20, 'x');
    const std::vector<Case> cases = {
        {"connection closed before the head", closed, kConnect},
        {"connection dropped in the middle of the body", cut, kRead},
        {"large body cut in the middle", cut_large, kRead},
        {"deep arrays", raw(200, nested(500000, "[", "", "]")), kUnrecognised},
        {"deep objects under data", raw(200, "{\"code\":0,\"data\":" + nested(300000, "{\"a\":", "1", "}") + "}"),
         kUnrecognised},
        // Deeper than any reader of ours takes is not read at all, whatever
        // lies beside it.
        {"deep value beside a failure", raw(500, "{\"code\":7,\"message\":\"维护中\",\"x\":" + nested(300000, "[", "", "]") + "}"),
         kUnrecognised},
        {"deep and unterminated", raw(200, std::string(1u << 20, '[')), kUnrecognised},
        {"large failure message", raw(503, "{\"code\":1,\"message\":\"" + deep_message + "\"}"), deep_message},
        {"large body of no JSON", raw(200, std::string(32u << 20, 'a')), kUnrecognised},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        relay().set_fault(kGroups, c.fault);
        auto a = program().call(++n, "list_available_groups", json::object(), 60s);
        ASSERT_TRUE(a) << "no answer; stderr: " << program().standard_error();
        EXPECT_EQ(a->value("error", std::string("<no error>")), c.expected_error);
        relay().clear_faults();
        // Still alive and serving.
        auto next = program().call("after-" + std::to_string(n), "list_available_groups", json::object());
        ASSERT_TRUE(next && next->contains("ok")) << (next ? next->dump().substr(0, 300) : "no answer");
    }
}

TEST_F(RelayFaults, VeryLargeAnswersDecode) {
    // About 24 MB in 2000 records, and 40,000 records of five values each,
    // near the bound on values (a parser that rescans its lists would take
    // minutes over the second).
    const std::string filler(12000, 'f');
    for (auto [count, extra] : {std::pair{2000, filler}, std::pair{40000, std::string("x")}}) {
        json groups = json::array();
        for (int i = 0; i < count; ++i)
            groups.push_back({{"id", i + 1}, {"name", "分组 " + std::to_string(i)}, {"platform", "openai"}, {"extra", extra}});
        relay().set_fault(kGroups, raw(200, json{{"code", 0}, {"message", "ok"}, {"data", groups}}.dump()));
        auto a = program().call("big-" + std::to_string(count), "list_available_groups", json::object(), 60s);
        ASSERT_TRUE(a && a->contains("ok")) << (a ? a->dump().substr(0, 300) : "no answer");
        ASSERT_EQ((*a)["ok"].size(), static_cast<std::size_t>(count));
        EXPECT_EQ((*a)["ok"].back(), (json{{"id", count}, {"name", "分组 " + std::to_string(count - 1)}, {"platform", "openai"}}));
    }
}

TEST_F(RelayFaults, ASlowAnswerHoldsUpOnlyItsOwnRequest) {
    relay_sim::Fault slow;
    slow.delay = 4s;
    slow.times = 1;
    relay().set_fault(kGroups, slow);
    relay_sim::Fault stalled_then_cut;
    stalled_then_cut.delay = 3s;
    stalled_then_cut.cut_body = true;
    stalled_then_cut.times = 1;
    relay().set_fault("GET /auth/me", stalled_then_cut);

    const auto start = std::chrono::steady_clock::now();
    program().send({{"id", "slow"}, {"cmd", "list_available_groups"}, {"args", json::object()}});
    program().send({{"id", "stalled"}, {"cmd", "restore_session"}, {"args", json::object()}});
    program().send({{"id", "keys"}, {"cmd", "list_group_keys"}, {"args", {{"groupId", 1}}}});
    program().send({{"id", "saved"}, {"cmd", "get_saved_credentials"}, {"args", json::object()}});
    program().send({{"id", "bad"}, {"cmd", "list_group_keys"}, {"args", {{"groupId", "one"}}}});

    for (const char* quick : {"keys", "saved", "bad"}) {
        auto a = program().answer(quick, 10s);
        ASSERT_TRUE(a) << quick;
        EXPECT_LT(a->at - start, 2s) << quick << " waited for the slow request";
    }
    auto keys = program().answer("keys", 1s);
    EXPECT_TRUE(keys->answer.contains("ok")) << keys->answer.dump();

    auto slow_answer = program().answer("slow", 30s);
    ASSERT_TRUE(slow_answer);
    EXPECT_GE(slow_answer->at - start, 4s);
    EXPECT_TRUE(slow_answer->answer.contains("ok")) << slow_answer->answer.dump();
    // A stored session that cannot be read back is dropped, not an error.
    auto stalled = program().answer("stalled", 30s);
    ASSERT_TRUE(stalled);
    EXPECT_GE(stalled->at - start, 3s);
    EXPECT_TRUE(stalled->answer.contains("ok") && stalled->answer["ok"].is_null()) << stalled->answer.dump();
}

TEST_F(RelayFaults, ASilentRelayEndsTheCallAndASlowOneIsWaitedFor) {
    constexpr auto kLimit = 1500ms;
    restart_with_stall_limit(kLimit);
    relay_sim::Fault silent, silent_in_body, trickling;
    silent.stall = true;
    silent_in_body.stall_body = true;
    trickling.trickle = 700ms;  // 8 pieces: about 5 s in all, never 1.5 s apart
    struct Case {
        const char* name;
        relay_sim::Fault fault;
        std::optional<std::string> error;  // none: the groups arrive
    };
    const std::vector<Case> cases = {
        {"nothing after the request", silent, kRead},
        {"half the body, then nothing", silent_in_body, kRead},
        {"a body that keeps coming slowly", trickling, std::nullopt},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        relay().set_fault(kGroups, c.fault);
        const auto start = std::chrono::steady_clock::now();
        program().send({{"id", ++n}, {"cmd", "list_available_groups"}, {"args", json::object()}});
        auto a = program().answer(n, 30s);
        relay().clear_faults();
        ASSERT_TRUE(a) << "no answer; stderr: " << program().standard_error();
        if (c.error) {
            EXPECT_EQ(a->answer.value("error", std::string("<no error>")), *c.error);
            EXPECT_GE(a->at - start, kLimit);
        } else {
            ASSERT_TRUE(a->answer.contains("ok")) << a->answer.dump().substr(0, 300);
            EXPECT_FALSE(a->answer["ok"].empty());
            EXPECT_GE(a->at - start, 3 * kLimit);
        }
    }
}

TEST_F(RelayFaults, StalledRequestsHoldUpNoOtherCommand) {
    // More stalls than there were workers and blocking threads together.
    constexpr int kStalled = 16;
    restart_with_stall_limit(10s);
    relay().clear_requests();
    relay_sim::Fault silent;
    silent.stall = true;
    relay().set_fault(kGroups, silent);
    for (int i = 0; i < kStalled; ++i)
        program().send({{"id", "stalled-" + std::to_string(i)}, {"cmd", "list_available_groups"}, {"args", json::object()}});
    // Until the relay has them all, they are not stalling yet.
    for (int waited = 0; relay().requests().size() < kStalled && waited < 200; ++waited)
        std::this_thread::sleep_for(50ms);
    ASSERT_EQ(relay().requests().size(), std::size_t{kStalled});

    program().send({{"id", "no-network"}, {"cmd", "list_group_keys"}, {"args", {{"groupId", 0}}}});
    program().send({{"id", "synchronous"}, {"cmd", "get_saved_credentials"}, {"args", json::object()}});
    program().send({{"id", "network"}, {"cmd", "list_group_keys"}, {"args", {{"groupId", 1}}}});
    std::map<std::string, Arrival> quick;
    for (const char* id : {"no-network", "synchronous", "network"}) {
        auto a = program().answer(id, 8s);
        ASSERT_TRUE(a) << id << " waited for the stalled requests";
        quick.emplace(id, *a);
    }
    EXPECT_EQ(quick["no-network"].answer.value("error", ""), "请选择有效的密钥分组。");
    EXPECT_TRUE(quick["synchronous"].answer.contains("ok")) << quick["synchronous"].answer.dump();
    EXPECT_TRUE(quick["network"].answer.contains("ok")) << quick["network"].answer.dump();

    for (int i = 0; i < kStalled; ++i) {
        auto a = program().answer("stalled-" + std::to_string(i), 30s);
        ASSERT_TRUE(a) << i;
        EXPECT_EQ(a->answer.value("error", ""), kRead);
        for (const auto& [id, q] : quick) EXPECT_LT(q.at, a->at) << id << " came after a stalled request ended";
    }
}

TEST_F(RelayFaults, AnAnswerOverTheBoundIsRefusedWithoutHoldingIt) {
    relay_sim::Fault endless, announced;
    endless.endless_body = std::uint64_t{400} << 20;  // no length given: read until it passes the bound
    announced = raw(200, "[" + std::string((64u << 20) + 1, ' ') + "]");
    int n = 0;
    for (const auto& fault : {endless, announced}) {
        relay().set_fault(kGroups, fault);
        auto a = program().call(++n, "list_available_groups", json::object(), 60s);
        relay().clear_faults();
        ASSERT_TRUE(a) << "no answer; stderr: " << program().standard_error();
        EXPECT_EQ(a->value("error", std::string("<no error>")), kRead);
    }
    const long peak = program().peak_kib();
    ASSERT_GT(peak, 0);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // Under a sanitizer, freed memory stays resident in its quarantine and
    // shadow, so the figure says nothing about the program.
    EXPECT_LT(peak, 256 * 1024) << "peak resident memory while refusing 400 MiB, KiB";
#endif
    auto next = program().call("after", "list_available_groups", json::object());
    ASSERT_TRUE(next && next->contains("ok"));
}

// Answers within the bound on the body that would each take gigabytes to
// parse or keep whole: values by the million, depth by the million, strings
// of tens of megabytes, a listing that grows with every page. Each ends with
// its message, and the program's memory stays within a few bodies.
TEST_F(RelayFaults, HostileAnswersWithinTheBoundKeepMemoryBounded) {
    constexpr std::size_t kBody = (64u << 20) - 64;
    // head, then `item` joined by `sep` as often as fits in kBody, then tail.
    auto repeated = [](std::string_view head, std::string_view item, std::string_view sep, std::string_view tail) {
        const std::string unit = std::string(item) + std::string(sep);
        const std::size_t n = (kBody - head.size() - item.size() - tail.size()) / unit.size();
        std::string units = unit;
        while (units.size() < n * unit.size()) units.append(units, 0, std::min(units.size(), n * unit.size() - units.size()));
        return std::string(head) + units + std::string(item) + std::string(tail);
    };
    const std::string name(std::size_t{4} << 20, 'n');
    std::string big_names = "[";
    for (int i = 1; i <= 6; ++i)
        big_names += (i > 1 ? "," : "") + std::string("{\"id\":") + std::to_string(i) + ",\"name\":\"" + name +
                     "\",\"platform\":\"openai\"}";
    big_names += "]";
    struct Case {
        const char* name;
        const char* endpoint;
        std::string body;
        std::string command;
        json args;
        std::string error;  // empty: a success
    };
    const std::vector<Case> cases = {
        {"empty objects", kGroups, repeated("[", "{}", ",", "]"), "list_available_groups", json::object(), kUnrecognised},
        {"deep arrays", kGroups, std::string(kBody / 2, '[') + std::string(kBody / 2, ']'), "list_available_groups",
         json::object(), kUnrecognised},
        {"unclosed arrays", kGroups, std::string(kBody, '['), "list_available_groups", json::object(), kUnrecognised},
        {"huge failure message", kGroups, "{\"code\":1,\"message\":\"" + std::string(kBody - 64, 'm') + "\"}",
         "list_available_groups", json::object(), kUnrecognised},
        {"large strings", kGroups, big_names, "list_available_groups", json::object(), ""},
        {"huge token", "POST /auth/login",
         "{\"code\":0,\"data\":{\"access_token\":\"" + std::string(name.size() - 16, 't') + "\"}}", "login",
         json{{"email", test::kDemoEmail}, {"password", test::kDemoPassword}, {"rememberCredentials", false}}, "?"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        relay().set_fault(c.endpoint, raw(200, c.body));
        auto a = program().call(c.name, c.command, c.args, 120s);
        relay().clear_faults();
        ASSERT_TRUE(a) << "no answer; stderr: " << program().standard_error().substr(0, 2000);
        if (c.error.empty()) {
            ASSERT_TRUE(a->contains("ok")) << a->dump().substr(0, 300);
            EXPECT_EQ((*a)["ok"].size(), 6u);
        } else if (c.error != "?") {  // "?": whatever the relay makes of it, an answer
            EXPECT_EQ(a->value("error", std::string("<no error>")), c.error);
        }
    }

    // A listing of pages that each bring one large key (too long to be
    // usable): what it reads is bounded, so it ends after a few pages, not
    // after 10,000.
    relay().clear_requests();
    const json key = {{"id", 7}, {"key", std::string(name.size() - 16, 'k')}, {"name", "Nurelo"}, {"group_id", 1},
                      {"status", "active"}};
    relay().set_fault("GET /keys", raw(200, json{{"code", 0}, {"data", {{"items", {key}}, {"pages", 10000}}}}.dump()));
    auto listing = program().call("listing", "list_group_keys", {{"groupId", 1}}, 120s);
    relay().clear_faults();
    ASSERT_TRUE(listing);
    EXPECT_EQ(listing->value("error", std::string("<no error>")), kUnrecognised);
    EXPECT_LE(relay().requests().size(), 5u);

    const long peak = program().peak_kib();
    ASSERT_GT(peak, 0);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_LT(peak, 256 * 1024) << "peak resident memory over the hostile answers, KiB";
#endif
    auto next = program().call("after", "list_available_groups", json::object());
    ASSERT_TRUE(next && next->contains("ok"));
}

TEST_F(RelayFaults, AnAbsurdPageCountIsRefusedAtTheFirstPage) {
    for (const char* pages : {"10001", "1000000000", "18446744073709551615"}) {
        SCOPED_TRACE(pages);
        relay().clear_requests();
        relay().set_fault("GET /keys", raw(200, std::string(R"({"code":0,"data":{"items":[],"pages":)") + pages + "}}"));
        auto a = program().call(pages, "list_group_keys", {{"groupId", 1}}, 30s);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->value("error", std::string("<no error>")), kUnrecognised);
        EXPECT_EQ(relay().requests().size(), 1u);
    }
    // At the bound the listing goes on: the second page is the relay's own,
    // which has one page, so the listing ends there.
    relay().clear_requests();
    relay_sim::Fault at_bound = raw(200, R"({"code":0,"data":{"items":[],"pages":10000}})");
    at_bound.times = 1;
    relay().set_fault("GET /keys", at_bound);
    auto a = program().call("at-bound", "list_group_keys", {{"groupId", 1}}, 30s);
    ASSERT_TRUE(a && a->contains("ok")) << (a ? a->dump() : "no answer");
    EXPECT_EQ(relay().requests().size(), 2u);
}

}  // namespace
}  // namespace tandrel::test::relay_faults_test

// The refresh through `nurelo --stdio --events`, in a private world against
// the reference relay: the events each refresh writes, what a client action
// and a changed relay bring, and the session the relay ends.
#include <gtest/gtest.h>

#include <sstream>

#include "faults/stdio_child.hpp"
#include "faults/world.hpp"
#include "relay/storage.hpp"

namespace tandrel::test::events_test {
namespace {

bool event(const json& line, const char* name) { return line.is_object() && line.value("event", "") == name; }

// Whether the program wrote `line` whole, as a line of its own.
bool written(StdioChild& program, const std::string& line) {
    return ("\n" + program.standard_output()).find("\n" + line + "\n") != std::string::npos;
}

class HeadlessEvents : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_PRIVATE_WORLD("unlocked");
        auto keychain = core::os::make_system_keychain();
        for (auto item : {relay::storage::kSessionItem, relay::storage::kCredentialsItem, relay::storage::kProvisioningItem})
            ASSERT_TRUE(relay::storage::remove(*keychain, item));
    }

    // A refresh every second.
    std::map<std::string, std::string> env_of(const World& world) {
        auto env = world.env();
        env["NURELO_DEV_REFRESH_SECONDS"] = "1";
        return env;
    }
};

TEST_F(HeadlessEvents, EachRefreshWritesTheAccountAndTheKeyOfEachClientSetUp) {
    World world(/*with_client=*/false);
    StdioChild program(NURELO_BIN, env_of(world), {"--events"});
    auto signed_in = program.call(1, "login", {{"email", test::kDemoEmail}, {"password", test::kDemoPassword},
                                               {"rememberCredentials", false}});
    ASSERT_TRUE(signed_in && signed_in->contains("ok"));
    // The sign-in's refresh: the account, and no client set up yet.
    auto account = program.line([](const json& l) { return event(l, "account"); }, 30s);
    ASSERT_TRUE(account);
    // As written: members in the table's order.
    EXPECT_TRUE(written(program, R"({"event":"account","data":{"email":"demo@nurelo.example","balance":128.45}})"));

    auto enabled = program.call(2, "enable_codex", {{"groupId", 1}, {"keyId", 102}, {"model", "gpt-6.1-sol"}}, 40s);
    ASSERT_TRUE(enabled && enabled->contains("ok"));
    world.relay().sim().edit([](relay_sim::json& s) {
        s["accounts"][0]["balance"] = 4.25;
        for (auto& k : s["keys"])
            if (k["id"] == 102) k["quota_used"] = 45.5;
    });
    const std::size_t from = program.lines_so_far();
    auto key = program.line(
        [](const json& l) { return event(l, "client_key") && l["data"]["key"]["quota_used"] == 45.5; }, 30s, from);
    ASSERT_TRUE(key) << program.standard_output();
    EXPECT_TRUE(written(
        program, R"({"event":"client_key","data":{"platform":"openai","key":{"id":102,"name":"工作电脑","preview":"••••b102",)"
                 R"("quota":50.0,"quota_used":45.5,"expires_at":"2099-12-31T23:59:59+08:00"},"usable":true}})"));
    EXPECT_TRUE(program.line(
        [](const json& l) { return event(l, "account") && l["data"]["balance"] == 4.25; }, 30s, from));

    // The relay ends the session: signed out, and the stored session is gone.
    world.relay().sim().revoke_tokens();
    ASSERT_TRUE(program.line([](const json& l) { return event(l, "session_ended"); }, 30s, from));
    auto groups = program.call(3, "list_available_groups", json::object());
    ASSERT_TRUE(groups);
    EXPECT_EQ(groups->value("error", ""), "请先登录。");
    auto restored = program.call(4, "restore_session", json::object());
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->dump(), R"({"id":4,"ok":null})");
    EXPECT_EQ(program.finish(30s), 0);
    // The output is answers and events only, each a line of its own.
    std::istringstream lines(program.standard_output());
    for (std::string line; std::getline(lines, line);) {
        const json j = json::parse(line, nullptr, false);
        EXPECT_TRUE(j.is_object() && (j.contains("id") || j.contains("event"))) << line;
    }
}

}  // namespace
}  // namespace tandrel::test::events_test

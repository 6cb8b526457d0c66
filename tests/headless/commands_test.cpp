// The client commands end to end through the real program's headless mode,
// against the reference relay, in a private world: the files they write, the
// provisioning record, the restarted stand-in client, and what a missing
// client leaves untouched.
#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <set>
#include <sstream>

#include "clients/codex.hpp"
#include "faults/stdio_child.hpp"
#include "faults/world.hpp"
#include "relay/storage.hpp"

namespace tandrel::faults {
namespace {

constexpr const char* kDemoKey101 = "sk-demo-0000000000000000000000000000a101";
constexpr const char* kDemoKey107 = "sk-demo-00000000000000000000000000000107";

// The pids of the stand-in client's main program in this world.
std::set<int> client_pids(const World& world) {
    std::set<int> pids;
    const fs::path dir = world.root() / "data" / "fake-client";
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code ec;
        fs::path exe = fs::read_symlink(entry.path() / "exe", ec);
        if (!ec && exe == dir / "fake-client") pids.insert(std::stoi(name));
    }
    return pids;
}

// The answer line exactly as the program wrote it: records keep their member
// order on the wire, which a parsed answer would lose.
std::string raw_answer(const StdioChild& program, int id) {
    const std::string prefix = "{\"id\":" + std::to_string(id) + ",";
    std::istringstream lines(program.standard_output());
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with(prefix)) return line;
    return {};
}

std::string auth_json(const std::string& key) { return "{\n  \"OPENAI_API_KEY\": \"" + key + "\"\n}"; }

class HeadlessCommands : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_PRIVATE_WORLD("unlocked");
        auto keychain = core::os::make_system_keychain();
        for (auto item : {relay::storage::kSessionItem, relay::storage::kCredentialsItem, relay::storage::kProvisioningItem})
            ASSERT_TRUE(relay::storage::remove(*keychain, item));
    }

    json sign_in(StdioChild& program) {
        auto account = program.call(0, "login",
                                    {{"email", test::kDemoEmail}, {"password", test::kDemoPassword},
                                     {"rememberCredentials", false}});
        EXPECT_TRUE(account && account->contains("ok")) << (account ? account->dump() : "no answer");
        return account ? *account : json();
    }
};

TEST_F(HeadlessCommands, EnableCodexWritesBothFilesSavesTheKeyAndRestartsTheClient) {
    World world(/*with_client=*/true);
    StdioChild program(NURELO_BIN, world.env());
    sign_in(program);

    // A running client is stopped and started again.
    ASSERT_TRUE(program.call(1, "reset_chatgpt_login", json::object(), 40s));
    const auto before = client_pids(world);
    ASSERT_EQ(before.size(), 1u);

    auto enabled = program.call(2, "enable_codex", {{"groupId", 1}, {"keyId", nullptr}, {"model", "gpt-6-sol"}}, 40s);
    ASSERT_TRUE(enabled);
    EXPECT_EQ(raw_answer(program, 2), R"({"id":2,"ok":{"balance":128.45,"key_created":false,)"
                               R"("key":{"id":101,"name":"Nurelo","preview":"••••a101"},"launch_error":null,"desktop_client":true}})");
    const std::string origin = world.env().at("NURELO_DEV_RELAY_ORIGIN");
    EXPECT_EQ(read_file(world.codex_dir() / "config.toml"), *clients::codex::codex_config("gpt-6-sol", origin));
    EXPECT_EQ(read_file(world.codex_dir() / "auth.json"), auth_json(kDemoKey101));
    const auto after = client_pids(world);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_NE(*after.begin(), *before.begin());

    auto keychain = core::os::make_system_keychain();
    auto provisioned = relay::storage::load<relay::storage::ProvisionedKey>(*keychain, relay::storage::kProvisioningItem);
    ASSERT_TRUE(provisioned && *provisioned);
    EXPECT_EQ((*provisioned)->id, 101);
    EXPECT_EQ((*provisioned)->secret, kDemoKey101);
    EXPECT_EQ((*provisioned)->group_id, std::optional<std::int64_t>(1));

    // The key was written to auth.json and the keychain only: never answered.
    EXPECT_EQ(program.standard_output().find(kDemoKey101), std::string::npos);
    EXPECT_EQ(program.standard_error().find(kDemoKey101), std::string::npos);
}

TEST_F(HeadlessCommands, AGroupWithoutKeysGetsANewNureloKeyListedLast) {
    World world(/*with_client=*/true);
    StdioChild program(NURELO_BIN, world.env());
    sign_in(program);

    auto enabled = program.call(1, "enable_codex", {{"groupId", 2}, {"model", "gpt-5.6-terra"}}, 40s);
    ASSERT_TRUE(enabled && enabled->contains("ok")) << (enabled ? enabled->dump() : "no answer");
    const json& result = (*enabled)["ok"];
    EXPECT_TRUE(result["key_created"].get<bool>());
    EXPECT_EQ(result["key"]["name"], "Nurelo");

    auto keys = program.call(2, "list_group_keys", {{"groupId", 2}});
    ASSERT_TRUE(keys && keys->contains("ok"));
    ASSERT_FALSE((*keys)["ok"].empty());
    // The listing also tells what the new key has left: no limit, no expiry.
    const json& listed = (*keys)["ok"].back();
    EXPECT_EQ((json{{"id", listed["id"]}, {"name", listed["name"]}, {"preview", listed["preview"]}}), result["key"]);
    EXPECT_EQ(listed["quota"], 0);
    EXPECT_EQ(listed["quota_used"], 0);
    EXPECT_TRUE(listed["expires_at"].is_null());

    // A second run takes the key it made rather than making another.
    auto again = program.call(3, "enable_codex", {{"groupId", 2}, {"model", "gpt-5.6-terra"}}, 40s);
    ASSERT_TRUE(again && again->contains("ok"));
    EXPECT_FALSE((*again)["ok"]["key_created"].get<bool>());
    EXPECT_EQ((*again)["ok"]["key"], result["key"]);
}

TEST_F(HeadlessCommands, ConfigureClaudeRewritesTheSettingsAndKeepsTheRest) {
    World world(/*with_client=*/false);
    const fs::path settings = world.home() / ".claude" / "settings.json";
    fs::create_directories(settings.parent_path());
    {
        std::ofstream out(settings, std::ios::binary);
        out << R"({"theme": "dark", "env": {"ANTHROPIC_API_KEY": "old", "KEEP": "1"}})";
    }
    StdioChild program(NURELO_BIN, world.env());
    sign_in(program);

    auto saved = program.call(1, "configure_claude", {{"groupId", 3}, {"keyId", 107}, {"model", " claude-sonnet-5 "}});
    ASSERT_TRUE(saved);
    EXPECT_EQ(raw_answer(program, 1), R"({"id":1,"ok":{"balance":128.45,"key_created":false,)"
                             R"("key":{"id":107,"name":"Claude Code","preview":"••••0107"}}})");
    const std::string origin = world.env().at("NURELO_DEV_RELAY_ORIGIN");
    EXPECT_EQ(read_file(settings), "{\n"
                                   "  \"env\": {\n"
                                   "    \"ANTHROPIC_AUTH_TOKEN\": \"" + std::string(kDemoKey107) + "\",\n"
                                   "    \"ANTHROPIC_BASE_URL\": \"" + origin + "\",\n"
                                   "    \"ANTHROPIC_MODEL\": \"claude-sonnet-5\",\n"
                                   "    \"KEEP\": \"1\"\n"
                                   "  },\n"
                                   "  \"model\": \"claude-sonnet-5\",\n"
                                   "  \"theme\": \"dark\"\n"
                                   "}");
}

TEST_F(HeadlessCommands, RestoreClaudeGivesBackWhatConfigureReplaced) {
    World world(/*with_client=*/false);
    const fs::path settings = world.home() / ".claude" / "settings.json";
    fs::create_directories(settings.parent_path());
    const std::string own = R"({"env": {"ANTHROPIC_API_KEY": "sk-ant-own", "KEEP": "1"}, "model": "opus"})";
    {
        std::ofstream out(settings, std::ios::binary);
        out << own;
    }
    StdioChild program(NURELO_BIN, world.env());
    sign_in(program);

    auto saved = program.call(1, "configure_claude", {{"groupId", 3}, {"keyId", 107}, {"model", "claude-sonnet-5"}});
    ASSERT_TRUE(saved && saved->contains("ok")) << (saved ? saved->dump() : "no answer");
    // The user's own key is kept in the keyring, never in a file beside the settings.
    for (const auto& entry : fs::directory_iterator(settings.parent_path()))
        EXPECT_EQ(read_file(entry.path()).value_or("").find("sk-ant-own"), std::string::npos) << entry.path();

    auto restored = program.call(2, "restore_claude", json::object());
    ASSERT_TRUE(restored);
    EXPECT_EQ(raw_answer(program, 2), R"({"id":2,"ok":{"outcome":"restored"}})");
    EXPECT_EQ(read_file(settings), json::parse(own).dump(2));

    auto again = program.call(3, "restore_claude", json::object());
    ASSERT_TRUE(again);
    EXPECT_EQ(raw_answer(program, 3), R"({"id":3,"ok":{"outcome":"not_relay"}})");
}

// No desktop app (none installed, or only a browser's web app under the
// vendor's name): the Codex CLI reads the files, so they are written and
// reset all the same, and nothing is started.
TEST_F(HeadlessCommands, WithoutADesktopAppTheFilesAreWrittenForTheCli) {
    World world(/*with_client=*/false);
    fs::create_directories(world.root() / "data/applications");
    std::ofstream(world.root() / "data/applications/chatgpt.desktop")
        << "[Desktop Entry]\nType=Application\nName=ChatGPT\nExec=/bin/sleep 1000 --app=https://chatgpt.com\n";
    StdioChild program(NURELO_BIN, world.env());
    sign_in(program);

    ASSERT_TRUE(program.call(1, "enable_codex", {{"groupId", 1}, {"model", "gpt-6-sol"}}, 40s));
    EXPECT_EQ(raw_answer(program, 1), R"({"id":1,"ok":{"balance":128.45,"key_created":false,)"
                               R"("key":{"id":101,"name":"Nurelo","preview":"••••a101"},"launch_error":null,"desktop_client":false}})");
    EXPECT_EQ(read_file(world.codex_dir() / "auth.json"), auth_json(kDemoKey101));
    auto keychain = core::os::make_system_keychain();
    auto provisioned = relay::storage::load<relay::storage::ProvisionedKey>(*keychain, relay::storage::kProvisioningItem);
    ASSERT_TRUE(provisioned && *provisioned);
    EXPECT_EQ((*provisioned)->id, 101);

    ASSERT_TRUE(program.call(2, "reset_chatgpt_login", json::object(), 40s));
    EXPECT_EQ(raw_answer(program, 2), R"({"id":2,"ok":{"launch_error":null,"desktop_client":false}})");
    EXPECT_FALSE(fs::exists(world.codex_dir() / "auth.json"));
    EXPECT_EQ(read_file(world.codex_dir() / "config.toml"), "cli_auth_credentials_store = \"file\"\n");
}

// An app that is there but cannot be told apart safely is refused before
// the relay is asked or a file is touched.
TEST_F(HeadlessCommands, AnAppThatCannotBeToldApartTouchesNothing) {
    World world(/*with_client=*/true);
    std::ofstream(world.root() / "data/applications/com.openai.codex.desktop")
        << "[Desktop Entry]\nType=Application\nName=Codex\nExec=timeout 1000 "
        << (world.root() / "data/fake-client/fake-client").string() << "\n";
    StdioChild program(NURELO_BIN, world.env());
    sign_in(program);
    world.relay().sim().clear_requests();

    auto enabled = program.call(1, "enable_codex", {{"groupId", 1}, {"model", "gpt-6-sol"}});
    ASSERT_TRUE(enabled);
    EXPECT_EQ((*enabled)["error"], "无法安全识别客户端进程（启动项的运行方式不受支持），未做任何更改。");
    auto reset = program.call(2, "reset_chatgpt_login", json::object());
    ASSERT_TRUE(reset);
    EXPECT_EQ((*reset)["error"], (*enabled)["error"]);
    EXPECT_TRUE(world.relay().sim().requests().empty());
    EXPECT_FALSE(fs::exists(world.codex_dir()));

    auto keychain = core::os::make_system_keychain();
    auto provisioned = relay::storage::load<relay::storage::ProvisionedKey>(*keychain, relay::storage::kProvisioningItem);
    ASSERT_TRUE(provisioned);
    EXPECT_FALSE(*provisioned);
}

}  // namespace
}  // namespace tandrel::faults

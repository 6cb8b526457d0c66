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

namespace tandrel::test::commands_test {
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

// ~/.claude and a second folder through CLAUDE_CONFIG_DIR, each with its own
// key: each gets its own key back, in the keyring under a record of its own.
TEST_F(HeadlessCommands, TwoSettingsFoldersEachGetTheirOwnSettingsBack) {
    World world(/*with_client=*/false);
    const fs::path settings_a = world.home() / ".claude" / "settings.json";
    // A name the keyring's item must carry as it is, and with an escape.
    const fs::path folder_b = world.root() / "工作 100%";
    const std::string own_a = R"({"env": {"ANTHROPIC_API_KEY": "sk-ant-key-a"}, "model": "opus"})";
    const std::string own_b = R"({"env": {"ANTHROPIC_API_KEY": "sk-ant-key-b", "WORK": "1"}})";
    for (const auto& [file, text] : {std::pair{settings_a, own_a}, std::pair{folder_b / "settings.json", own_b}}) {
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << text;
    }
    auto env_b = world.env();
    env_b["CLAUDE_CONFIG_DIR"] = folder_b.string();
    StdioChild program_a(NURELO_BIN, world.env());
    StdioChild program_b(NURELO_BIN, env_b);
    sign_in(program_a);
    sign_in(program_b);

    const json args = {{"groupId", 3}, {"keyId", 107}, {"model", "claude-sonnet-5"}};
    auto configured_a = program_a.call(1, "configure_claude", args);
    ASSERT_TRUE(configured_a && configured_a->contains("ok")) << (configured_a ? configured_a->dump() : "no answer");
    auto configured_b = program_b.call(1, "configure_claude", args);
    ASSERT_TRUE(configured_b && configured_b->contains("ok")) << (configured_b ? configured_b->dump() : "no answer");
    auto keychain = core::os::make_system_keychain();
    for (const auto& [file, key] :
         {std::pair{settings_a, "sk-ant-key-a"}, std::pair{folder_b / "settings.json", "sk-ant-key-b"}}) {
        EXPECT_NE(read_file(file).value_or("").find(kDemoKey107), std::string::npos) << file;
        const std::string item = relay::storage::claude_previous_item(file.native());
        auto kept = relay::storage::load_claude_previous(*keychain, item);
        ASSERT_TRUE(kept && *kept) << file;
        EXPECT_EQ((*kept)->env.value("ANTHROPIC_API_KEY", ""), key);
    }

    ASSERT_TRUE(program_a.call(2, "restore_claude", json::object()));
    EXPECT_EQ(raw_answer(program_a, 2), R"({"id":2,"ok":{"outcome":"restored"}})");
    ASSERT_TRUE(program_b.call(2, "restore_claude", json::object()));
    EXPECT_EQ(raw_answer(program_b, 2), R"({"id":2,"ok":{"outcome":"restored"}})");
    EXPECT_EQ(read_file(settings_a), json::parse(own_a).dump(2));
    EXPECT_EQ(read_file(folder_b / "settings.json"), json::parse(own_b).dump(2));

    for (const std::string& item : {relay::storage::claude_previous_item(settings_a.native()),
                                    relay::storage::claude_previous_item((folder_b / "settings.json").native()),
                                    std::string(relay::storage::kClaudePreviousItem)}) {
        auto kept = relay::storage::load_claude_previous(*keychain, item);
        ASSERT_TRUE(kept) << item;
        EXPECT_FALSE(*kept) << item << ": both records are gone";
    }
}

// An own key or model that the kept record could not hold: the command
// says so, and the user's file and the keyring stay as they were.
TEST_F(HeadlessCommands, ConfigureClaudeKeepsNothingItCouldNotGiveBack) {
    World world(/*with_client=*/false);
    const fs::path settings = world.home() / ".claude" / "settings.json";
    fs::create_directories(settings.parent_path());
    StdioChild program(NURELO_BIN, world.env());
    sign_in(program);
    auto keychain = core::os::make_system_keychain();
    const std::string item = relay::storage::claude_previous_item(settings.native());
    int id = 1;
    for (const std::string& own : {R"({"env": {"ANTHROPIC_API_KEY": ")" + std::string(70 * 1024, 'k') + "\"}}",
                                   R"({"model": )" + std::string(70, '[') + std::string(70, ']') + "}"}) {
        SCOPED_TRACE(own.substr(0, 40));
        std::ofstream(settings, std::ios::binary | std::ios::trunc) << own;
        auto saved =
            program.call(id++, "configure_claude", {{"groupId", 3}, {"keyId", 107}, {"model", "claude-sonnet-5"}});
        ASSERT_TRUE(saved);
        EXPECT_EQ(saved->value("error", ""), relay::storage::kClaudePreviousTooLarge);
        EXPECT_EQ(read_file(settings), own);
        auto kept = relay::storage::load_claude_previous(*keychain, item);
        ASSERT_TRUE(kept);
        EXPECT_FALSE(*kept);
    }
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
}  // namespace tandrel::test::commands_test

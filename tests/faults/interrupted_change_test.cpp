// A change of the Codex pair killed after both files were replaced but
// before its journal was removed, through the real program's headless mode
// (the kill injected by strace as the journal's removal is entered): the
// next start puts back the pair only while it still holds what the change
// wrote; whatever the user wrote since stays, and the next command reports
// the journal once, kept aside.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <fstream>

#include "clients/files.hpp"
#include "faults/stdio_child.hpp"
#include "faults/world.hpp"

// A namespace of its own: the fault tests are compiled as one unit.
namespace tandrel::test::interrupted_change_test {
namespace {

const std::string kDamaged(clients::files::kJournalDamaged);
const json kEnable = {{"groupId", 1}, {"keyId", 101}, {"model", "gpt-6-sol"}};

const std::string kOldAuth = R"({"tokens":{"id_token":"old-chatgpt-id-token"}})";
const std::string kOldConfig = "model = \"o3\"\n";
// What the user writes after the kill: signed in to Codex again, and a project added.
const std::string kUserAuth = R"({"tokens":{"id_token":"new-chatgpt-id-token"}})";
const std::string kUserConfig = "model = \"o3\"\n\n[projects.\"/home/me/new\"]\ntrust_level = \"trusted\"\n";

void put(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::optional<std::string> bytes_of(const fs::path& path) { return fs::exists(path) ? read_file(path) : std::nullopt; }

std::vector<std::string> kept_aside(const fs::path& dir) {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().starts_with(std::string(clients::files::kJournalName) + ".damaged-"))
            found.push_back(e.path().filename().string());
    return found;
}

bool strace_can_trace() { return std::system("strace -f -o /dev/null true >/dev/null 2>&1") == 0; }

// Runs `cmd` (signed in first when it needs it) in a program that is killed
// as it enters the removal of the journal; true once it was killed there.
::testing::AssertionResult kill_at_journal_removal(World& world, const std::string& cmd, const json& args) {
    const fs::path wrapper = world.root() / "killed-at-journal-removal";
    const fs::path journal = world.codex_dir() / std::string(clients::files::kJournalName);
    std::ofstream(wrapper) << "#!/bin/sh\nexec strace -f -q -o /dev/null -P '" << journal.string()
                           << "' -e trace=unlink,unlinkat -e inject=unlink,unlinkat:signal=KILL:when=1 '" << NURELO_BIN
                           << "' \"$@\"\n";
    fs::permissions(wrapper, fs::perms::owner_all);
    StdioChild program(wrapper.string(), world.env());
    if (cmd == "enable_codex") {
        auto login = program.call("login", "login",
                                  {{"email", test::kDemoEmail}, {"password", test::kDemoPassword}, {"rememberCredentials", false}});
        if (!login || !login->contains("ok")) return ::testing::AssertionFailure() << "login: " << (login ? login->dump() : "none");
    }
    auto answer = program.call(cmd, cmd, args, 60s);
    if (answer) return ::testing::AssertionFailure() << "not killed: " << answer->dump();
    auto status = program.finish(30s);
    if (!status || !fs::exists(journal)) return ::testing::AssertionFailure() << "no journal left by the kill";
    return ::testing::AssertionSuccess();
}

TEST(InterruptedChange, APutBackNeverUndoesWhatTheUserWroteSince) {
    REQUIRE_PRIVATE_WORLD("unlocked");
    if (!strace_can_trace()) GTEST_SKIP() << "strace cannot trace here";
    struct Case {
        const char* name;
        std::string cmd;
        json args;
        bool linked;  // config.toml a link into a dotfiles folder
        std::optional<std::string> user_auth, user_config;  // written after the kill; none: left alone
    } cases[] = {
        {"enable, nothing written since: put back", "enable_codex", kEnable, false, std::nullopt, std::nullopt},
        {"enable through a link, nothing written since: put back through it", "enable_codex", kEnable, true,
         std::nullopt, std::nullopt},
        {"enable, then both files written anew", "enable_codex", kEnable, false, kUserAuth, kUserConfig},
        {"enable through a link, then both written anew", "enable_codex", kEnable, true, kUserAuth, kUserConfig},
        {"enable, then config.toml alone written anew", "enable_codex", kEnable, false, std::nullopt, kUserConfig},
        {"reset, then signed in again", "reset_chatgpt_login", json::object(), false, kUserAuth, kUserConfig},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        World world(/*with_client=*/false);
        const fs::path dir = world.codex_dir(), auth = dir / "auth.json";
        const fs::path config = c.linked ? world.home() / "dotfiles/codex/config.toml" : dir / "config.toml";
        put(auth, kOldAuth);
        put(config, kOldConfig);
        if (c.linked) fs::create_symlink("../dotfiles/codex/config.toml", dir / "config.toml");

        ASSERT_TRUE(kill_at_journal_removal(world, c.cmd, c.args));
        // Both files replaced: the kill came after the second rename.
        EXPECT_NE(bytes_of(config), kOldConfig);
        if (c.user_auth) put(auth, *c.user_auth);
        if (c.user_config) put(config, *c.user_config);
        const auto auth_now = bytes_of(auth), config_now = bytes_of(config);
        const bool written_since = c.user_auth || c.user_config;

        // A start with no command.
        StdioChild(NURELO_BIN, world.env()).finish(30s);
        if (!written_since) {
            EXPECT_EQ(bytes_of(auth), kOldAuth);
            EXPECT_EQ(bytes_of(config), kOldConfig);
            EXPECT_FALSE(fs::exists(dir / std::string(clients::files::kJournalName)));
        } else {
            EXPECT_EQ(bytes_of(auth), auth_now);
            EXPECT_EQ(bytes_of(config), config_now);
            // The next command says so once and keeps the journal aside; the one after goes on.
            StdioChild program(NURELO_BIN, world.env());
            auto first = program.call("first", "reset_chatgpt_login", json::object(), 60s);
            ASSERT_TRUE(first);
            EXPECT_EQ(first->value("error", "<ok>"), kDamaged);
            EXPECT_EQ(bytes_of(auth), auth_now);
            EXPECT_EQ(bytes_of(config), config_now);
            EXPECT_EQ(kept_aside(dir).size(), 1u);
            auto second = program.call("second", "reset_chatgpt_login", json::object(), 60s);
            ASSERT_TRUE(second);
            EXPECT_TRUE(second->contains("ok")) << second->dump();
        }
        if (c.linked) {
            EXPECT_TRUE(fs::is_symlink(dir / "config.toml"));
        }
    }
}

}  // namespace
}  // namespace tandrel::test::interrupted_change_test

// Client files that are links, as dotfiles managers make them (GNU Stow's
// relative links into a package folder, home-manager's into a read-only
// store), through the real program's headless mode: the file a link points
// to is replaced in its own folder and the link stays; a folder that cannot
// be written, and a link that leads nowhere, in a circle or into another
// user's folder, change nothing and answer the existing messages.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "clients/files.hpp"
#include "faults/stdio_child.hpp"
#include "faults/world.hpp"

// A namespace of its own: the fault tests are compiled as one unit.
namespace tandrel::test::linked_files_test {
namespace {

const std::string kCodexRead = "无法读取现有 Codex 配置。";
const std::string kClaudeRead = "无法读取 Claude Code 配置。";
const std::string kCreateTemp(clients::files::kCreateTempFailed);

const json kEnable = {{"groupId", 1}, {"keyId", 101}, {"model", "gpt-6-sol"}};
const json kClaude = {{"groupId", 3}, {"keyId", 107}, {"model", "claude-sonnet-5"}};

const std::string kAuth = R"({"tokens":{"id_token":"mine"}})";
const std::string kConfig = "model = \"o3\"\n[projects.\"/home/me/work\"]\ntrust_level = \"trusted\"\n";
const std::string kSettings = R"({"env":{"MY_VAR":"1"},"theme":"dark"})";

std::map<std::string, std::string> env_of(World& world) {
    auto env = world.env();
    env["CLAUDE_CONFIG_DIR"] = (world.home() / ".claude").string();
    return env;
}

// What is under `dir`, by relative path: "link:" + target, "dir", or the
// bytes; the program's empty lock file left out.
std::map<std::string, std::string> listing(const fs::path& dir) {
    std::map<std::string, std::string> entries;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const auto name = it->path().lexically_relative(dir).string();
        if (it->is_symlink()) entries[name] = "link:" + fs::read_symlink(it->path()).string();
        else if (it->is_directory()) entries[name] = "dir";
        else entries[name] = read_file(it->path()).value_or("<unreadable>");
    }
    for (auto it = entries.begin(); it != entries.end();) {
        const bool lock = fs::path(it->first).filename() == clients::files::kLockName && it->second.empty();
        it = lock ? entries.erase(it) : std::next(it);
    }
    return entries;
}

void put(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// The user's files, with `file` (in `folder` under HOME) a link, relative
// as Stow makes it, to the same name in `target_dir` under HOME.
void lay_out(World& world, const std::string& folder, const std::string& file, const std::string& target_dir) {
    put(world.home() / ".codex/auth.json", kAuth);
    put(world.home() / ".codex/config.toml", kConfig);
    put(world.home() / ".claude/settings.json", kSettings);
    const fs::path link = world.home() / folder / file, target = world.home() / target_dir / file;
    fs::create_directories(target.parent_path());
    fs::rename(link, target);
    fs::create_symlink(fs::path("..") / target_dir / file, link);
}

struct Command {
    std::string cmd;
    json args;
};

std::optional<json> run(World& world, const std::vector<Command>& commands, const std::string& program = NURELO_BIN) {
    StdioChild child(program, env_of(world));
    auto login = child.call("login", "login",
                            {{"email", test::kDemoEmail}, {"password", test::kDemoPassword}, {"rememberCredentials", false}});
    if (!login || !login->contains("ok")) return login;
    std::optional<json> last;
    for (const auto& c : commands) {
        last = child.call(c.cmd, c.cmd, c.args, 60s);
        if (!last || !last->contains("ok")) break;
    }
    child.finish(30s);
    return last;
}

TEST(LinkedFiles, ThePointedToFileIsReplacedInItsFolderAndTheLinkStays) {
    REQUIRE_PRIVATE_WORLD("unlocked");
    struct Case {
        const char* name;
        std::string folder, file;
        std::vector<Command> commands;
        // What the dotfile holds afterwards: a text it must contain, or none
        // when it must be gone.
        std::optional<std::string> holds;
    } cases[] = {
        {"config.toml, enable", ".codex", "config.toml", {{"enable_codex", kEnable}},
         "model_provider = \"custom\""},
        {"config.toml, enable then reset", ".codex", "config.toml",
         {{"enable_codex", kEnable}, {"reset_chatgpt_login", json::object()}}, "cli_auth_credentials_store = \"file\""},
        {"auth.json, enable", ".codex", "auth.json", {{"enable_codex", kEnable}}, "\"OPENAI_API_KEY\": \"sk-"},
        // The reset removes the file the link points to, not the link.
        {"auth.json, reset", ".codex", "auth.json", {{"reset_chatgpt_login", json::object()}}, std::nullopt},
        {"settings.json, configure", ".claude", "settings.json", {{"configure_claude", kClaude}},
         "\"ANTHROPIC_BASE_URL\""},
        {"settings.json, configure then restore", ".claude", "settings.json",
         {{"configure_claude", kClaude}, {"restore_claude", json::object()}}, "\"MY_VAR\": \"1\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        World world(/*with_client=*/false);
        lay_out(world, c.folder, c.file, "dotfiles/" + c.folder.substr(1));
        const fs::path link = world.home() / c.folder / c.file;
        const fs::path dotfiles = world.home() / "dotfiles" / c.folder.substr(1), dotfile = dotfiles / c.file;
        const fs::path link_target = fs::read_symlink(link);
        // A temporary file of a writer that died beside the dotfile: under
        // the lock it is ours to clear.
        put(clients::files::temporary_path(dotfile, c.folder == ".claude" ? "nurelo.tmp" : "tandrel.tmp"), "half");

        auto answer = run(world, c.commands);
        ASSERT_TRUE(answer);
        ASSERT_TRUE(answer->contains("ok")) << answer->dump();

        ASSERT_TRUE(fs::is_symlink(link)) << "the link was replaced";
        EXPECT_EQ(fs::read_symlink(link), link_target);
        const auto in_dotfiles = listing(dotfiles);
        if (c.holds) {
            ASSERT_EQ(in_dotfiles.size(), 1u) << "only the dotfile: nothing of ours beside it";
            EXPECT_NE(in_dotfiles.at(c.file).find(*c.holds), std::string::npos) << in_dotfiles.at(c.file);
            struct stat info {};
            ASSERT_EQ(::stat(dotfile.c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 0777, 0600u);
        } else {
            EXPECT_TRUE(in_dotfiles.empty());
        }
        // The client's folder holds no copy of it either.
        for (const auto& [name, what] : listing(world.home() / c.folder))
            EXPECT_FALSE(name.ends_with(".tmp") || name.starts_with(std::string(clients::files::kJournalName))) << name;
    }
}

// As root, permission bits stop no write: the folder is made read-only by a
// read-only bind mount in a mount namespace of the program's own (a store
// such as home-manager's is read-only the same way).
TEST(LinkedFiles, AReadOnlyFolderChangesNothing) {
    REQUIRE_PRIVATE_WORLD("unlocked");
    if (std::system("unshare -m --propagation private true 2>/dev/null") != 0)
        GTEST_SKIP() << "no mount namespace here (unshare -m needs CAP_SYS_ADMIN)";
    struct Case {
        const char* name;
        std::string folder, file;
        Command command;
    } cases[] = {
        {"config.toml", ".codex", "config.toml", {"enable_codex", kEnable}},
        {"auth.json", ".codex", "auth.json", {"enable_codex", kEnable}},
        {"settings.json", ".claude", "settings.json", {"configure_claude", kClaude}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        World world(/*with_client=*/false);
        lay_out(world, c.folder, c.file, "store");
        const fs::path store = world.home() / "store", wrapper = world.root() / "read-only-store";
        std::ofstream(wrapper) << "#!/bin/sh\nexec unshare -m --propagation private sh -c "
                                  "'mount --bind -o ro \"$0\" \"$0\" && exec \"$@\"' '"
                               << store.string() << "' '" << NURELO_BIN << "' \"$@\"\n";
        fs::permissions(wrapper, fs::perms::owner_all);
        const auto before_store = listing(store), before_folder = listing(world.home() / c.folder);

        auto answer = run(world, {c.command}, wrapper.string());
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->value("error", "<ok>"), kCreateTemp) << answer->dump();
        EXPECT_EQ(listing(store), before_store);
        EXPECT_EQ(listing(world.home() / c.folder), before_folder);
    }
}

TEST(LinkedFiles, ALinkThatLeadsNowhereInACircleOrToAnotherUserChangesNothing) {
    REQUIRE_PRIVATE_WORLD("unlocked");
    if (::geteuid() != 0) GTEST_SKIP() << "a folder of another user needs root to be made";
    enum Kind { dangling, looping, foreign };
    struct Case {
        const char* name;
        std::string folder, file;
        Kind kind;
        Command command;
        std::string message;
    } cases[] = {
        {"config.toml dangling", ".codex", "config.toml", dangling, {"enable_codex", kEnable}, kCodexRead},
        {"auth.json dangling, reset", ".codex", "auth.json", dangling, {"reset_chatgpt_login", json::object()},
         kCodexRead},
        {"config.toml looping", ".codex", "config.toml", looping, {"enable_codex", kEnable}, kCodexRead},
        {"auth.json into another user's folder", ".codex", "auth.json", foreign, {"enable_codex", kEnable},
         kCreateTemp},
        {"settings.json dangling", ".claude", "settings.json", dangling, {"configure_claude", kClaude}, kClaudeRead},
        {"settings.json looping", ".claude", "settings.json", looping, {"configure_claude", kClaude}, kClaudeRead},
        {"settings.json into another user's folder", ".claude", "settings.json", foreign, {"configure_claude", kClaude},
         kCreateTemp},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        World world(/*with_client=*/false);
        lay_out(world, c.folder, c.file, "other");
        const fs::path link = world.home() / c.folder / c.file, other = world.home() / "other";
        if (c.kind == dangling) fs::remove(other / c.file);
        if (c.kind == looping) {
            fs::remove(link);
            fs::create_symlink(c.file, link);
        }
        if (c.kind == foreign) {
            ASSERT_EQ(::chown(other.c_str(), 4242, 4242), 0);
        }
        const auto before_folder = listing(world.home() / c.folder), before_other = listing(other);

        auto answer = run(world, {c.command});
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->value("error", "<ok>"), c.message) << answer->dump();
        EXPECT_EQ(listing(world.home() / c.folder), before_folder);
        EXPECT_EQ(listing(other), before_other);
    }
}

}  // namespace
}  // namespace tandrel::test::linked_files_test

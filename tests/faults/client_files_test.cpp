// Client files that would make the real program wait for ever or read
// without end, through its headless mode: a FIFO or a device where a
// configuration file should be, and a lock file held by another process.
// Every command answers, with its own message, and changes nothing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <thread>

#include "clients/files.hpp"
#include "faults/stdio_child.hpp"
#include "faults/world.hpp"

extern char** environ;

namespace tandrel::test::client_files_test {
namespace {

const std::string kCodexRead = "无法读取现有 Codex 配置。";
const std::string kClaudeRead = "无法读取 Claude Code 配置。";
const std::string kLockFailed(clients::files::kLockFailed);

const json kEnable = {{"groupId", 1}, {"keyId", 101}, {"model", "gpt-6-sol"}};
const json kClaude = {{"groupId", 3}, {"keyId", 107}, {"model", "claude-sonnet-5"}};

std::map<std::string, std::string> env_of(World& world) {
    auto env = world.env();
    env["CLAUDE_CONFIG_DIR"] = (world.home() / ".claude").string();
    return env;
}

void sign_in(StdioChild& program) {
    auto login = program.call("login", "login",
                              {{"email", test::kDemoEmail}, {"password", test::kDemoPassword}, {"rememberCredentials", false}});
    ASSERT_TRUE(login && login->contains("ok")) << (login ? login->dump() : "no answer");
}

// What a folder holds, by name: "fifo", "link:" + target, "dir", or the bytes.
std::map<std::string, std::string> listing(const fs::path& dir) {
    std::map<std::string, std::string> entries;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        const auto name = entry.path().filename().string();
        if (entry.is_symlink()) entries[name] = "link:" + fs::read_symlink(entry.path()).string();
        else if (entry.is_fifo()) entries[name] = "fifo";
        else if (entry.is_directory()) entries[name] = "dir";
        else entries[name] = read_file(entry.path()).value_or("<unreadable>");
    }
    entries.erase("nurelo.lock");
    return entries;
}

TEST(ClientFiles, WhatIsNotASmallRegularFileIsRefusedWithoutWaitingOrReading) {
    REQUIRE_PRIVATE_WORLD("unlocked");
    enum Kind { fifo, zero, large };
    struct Case {
        const char* name;
        const char* folder;
        const char* file;
        Kind kind;
        const char* cmd;
        json args;
        std::string message;
    } cases[] = {
        {"a FIFO as config.toml, enable", ".codex", "config.toml", fifo, "enable_codex", kEnable, kCodexRead},
        {"a FIFO as auth.json, enable", ".codex", "auth.json", fifo, "enable_codex", kEnable, kCodexRead},
        {"a FIFO as config.toml, reset", ".codex", "config.toml", fifo, "reset_chatgpt_login", json::object(), kCodexRead},
        {"a FIFO as settings.json", ".claude", "settings.json", fifo, "configure_claude", kClaude, kClaudeRead},
        {"config.toml linked to /dev/zero, enable", ".codex", "config.toml", zero, "enable_codex", kEnable, kCodexRead},
        {"config.toml linked to /dev/zero, reset", ".codex", "config.toml", zero, "reset_chatgpt_login", json::object(),
         kCodexRead},
        {"settings.json linked to /dev/zero", ".claude", "settings.json", zero, "configure_claude", kClaude, kClaudeRead},
        {"config.toml past the size bound", ".codex", "config.toml", large, "enable_codex", kEnable, kCodexRead},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        World world(/*with_client=*/true);
        const fs::path dir = world.home() / c.folder, path = dir / c.file;
        fs::create_directories(dir);
        if (c.folder == std::string(".codex")) {
            std::ofstream(dir / "auth.json") << R"({"tokens":{"id_token":"mine"}})";
            std::ofstream(dir / "config.toml") << "model = \"o3\"\n";
        }
        fs::remove(path);
        if (c.kind == fifo) {
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        }
        if (c.kind == zero) fs::create_symlink("/dev/zero", path);
        if (c.kind == large) {
            std::ofstream(path) << "# " << std::string(clients::files::kMaxFileBytes, 'x') << "\n";
        }
        const auto before = listing(dir);

        StdioChild program(NURELO_BIN, env_of(world));
        sign_in(program);
        auto answer = program.call(c.cmd, c.cmd, c.args, 30s);
        ASSERT_TRUE(answer) << "no answer; stderr: " << program.standard_error();
        EXPECT_EQ(answer->value("error", "<ok>"), c.message) << answer->dump();
        EXPECT_EQ(listing(dir), before) << "nothing changed";
        // Nothing is left waiting on the FIFO: the program ends with its input.
        auto status = program.finish(20s);
        ASSERT_TRUE(status) << "the program did not end after its input closed";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    }
}

// `flock FILE sleep` in the background, in a process group of its own:
// another process that holds the lock (flock's child, sleep, holds it too).
class Holder {
public:
    explicit Holder(const fs::path& lock_file) {
        std::string file = lock_file.string();
        const char* argv[] = {"flock", file.c_str(), "sleep", "600", nullptr};
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        if (::posix_spawnp(&pid_, "flock", nullptr, &attr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
        posix_spawnattr_destroy(&attr);
        // Until the lock is seen taken.
        for (int i = 0; i < 500 && pid_ > 0; ++i) {
            int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
            const bool taken = fd >= 0 && ::flock(fd, LOCK_SH | LOCK_NB) != 0;
            if (fd >= 0) ::close(fd);
            if (taken) return;
            std::this_thread::sleep_for(10ms);
        }
        end();
    }
    ~Holder() { end(); }
    void end() {
        if (pid_ <= 0) return;
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    bool started() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

// With the Codex lock held by another process, more resets than the
// blocking pool has threads wait for it, each for a bounded time, and then
// answer with the lock message; a command on another client's file goes
// through at once meanwhile.
TEST(ClientFiles, ALockHeldElsewhereEndsEveryWaitAndHoldsUpNoOtherFile) {
    REQUIRE_PRIVATE_WORLD("unlocked");
    World world(/*with_client=*/true);
    fs::create_directories(world.codex_dir());
    std::ofstream(world.codex_dir() / "config.toml") << "model = \"o3\"\n";
    const auto before = listing(world.codex_dir());
    Holder holder(world.codex_dir() / "nurelo.lock");
    ASSERT_TRUE(holder.started());

    StdioChild program(NURELO_BIN, env_of(world));
    sign_in(program);
    constexpr int kResets = 12;
    std::string lines;
    for (int i = 0; i < kResets; ++i)
        lines += json{{"id", "reset" + std::to_string(i)}, {"cmd", "reset_chatgpt_login"}, {"args", json::object()}}.dump() + "\n";
    lines += json{{"id", "claude"}, {"cmd", "configure_claude"}, {"args", kClaude}}.dump() + "\n";
    const auto sent = std::chrono::steady_clock::now();
    program.send_lines(lines);

    auto claude = program.answer("claude", 30s);
    ASSERT_TRUE(claude) << "configure_claude got no answer";
    EXPECT_TRUE(claude->answer.contains("ok")) << claude->answer.dump();

    // Ordered, not timed: a Claude write held up by the waiting resets would
    // answer only after they give up.
    for (int i = 0; i < kResets; ++i) {
        auto reset = program.answer("reset" + std::to_string(i), 60s);
        ASSERT_TRUE(reset) << "reset " << i << " got no answer";
        EXPECT_EQ(reset->answer.value("error", "<ok>"), kLockFailed);
        EXPECT_GE(reset->at - sent, clients::files::kLockWait);
        EXPECT_LT(claude->at, reset->at) << "held up by the commands waiting for the Codex lock";
        // Waits side by side, not one after another (that would be 12 bounds).
        EXPECT_LT(reset->at - sent, clients::files::kLockWait + 30s);
    }
    EXPECT_EQ(listing(world.codex_dir()), before);

    // Once the other process lets go, the reset goes through.
    holder.end();
    auto reset = program.call("after", "reset_chatgpt_login", json::object(), 60s);
    ASSERT_TRUE(reset);
    EXPECT_TRUE(reset->contains("ok")) << reset->dump();
    auto status = program.finish(30s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

}  // namespace
}  // namespace tandrel::test::client_files_test

// A keyring that is locked, or no Secret Service at all, under the real
// program's headless mode: each keychain step answers its message with the
// keychain's code, and no password or token lands anywhere in the clear.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>

#include "faults/stdio_child.hpp"
#include "faults/world.hpp"

namespace tandrel::test::keyring_faults_test {
namespace {

std::string read_failed(int code) { return "无法读取系统密钥环（" + std::to_string(code) + "），请解锁密钥环并允许访问。"; }
std::string save_failed(int code) { return "无法保存到系统密钥环（" + std::to_string(code) + "），请解锁密钥环并允许访问。"; }
std::string remove_failed(int code) { return "无法清除系统密钥环凭据（" + std::to_string(code) + "）。"; }

std::string error_of(const std::optional<json>& a) {
    if (!a) return "<no answer>";
    return a->contains("error") ? (*a)["error"].get<std::string>() : "<ok: " + a->dump() + ">";
}

// Every place of the private world where a file could land: its HOME and
// XDG directories, and this test's own world.
std::vector<fs::path> world_roots(const World& world) {
    std::vector<fs::path> roots{world.root()};
    for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME",
                             "XDG_RUNTIME_DIR"})
        if (const char* dir = std::getenv(name); dir && *dir) roots.emplace_back(dir);
    return roots;
}

// The tokens the relay handed out, as the program sent them back.
std::vector<std::string> issued_tokens(relay_sim::Relay& relay) {
    std::vector<std::string> tokens;
    for (const auto& r : relay.requests())
        if (auto auth = r.header("authorization"); auth && auth->starts_with("Bearer "))
            tokens.push_back(auth->substr(7));
    return tokens;
}

void expect_nothing_in_the_clear(World& world, const std::vector<std::string>& secrets,
                                 const std::vector<const StdioChild*>& programs) {
    for (const auto& secret : secrets) {
        EXPECT_EQ(files_holding(world_roots(world), secret), std::vector<std::string>{}) << "a secret in the clear";
        for (const auto* p : programs) {
            EXPECT_EQ(p->standard_output().find(secret), std::string::npos);
            EXPECT_EQ(p->standard_error().find(secret), std::string::npos);
        }
    }
}

// A password of this run only, so that a match can only come from here.
const std::string& password() {
    static const std::string p = [] {
        std::random_device random;
        return "pw-" + std::to_string(random()) + "-" + std::to_string(random());
    }();
    return p;
}

relay_sim::json seed() {
    auto s = test::demo_seed();
    s["accounts"][0]["password"] = password();
    return s;
}

json sign_in(bool remember) {
    return {{"email", test::kDemoEmail}, {"password", password()}, {"rememberCredentials", remember}};
}

void expect_clean_exit(StdioChild& p) {
    auto status = p.finish(30s);
    ASSERT_TRUE(status) << "the program did not end after its input closed";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << p.standard_error();
}

// The keyring is there but locked after a session was stored; the headless
// mode never asks to unlock it, so nothing may wait for a prompt.
TEST(KeyringFaults, LockedKeyringGivesEveryMessageWithItsCode) {
    REQUIRE_PRIVATE_WORLD("unlocked");
    World world(/*with_client=*/false, seed());
    constexpr int kLocked = -25308;

    StdioChild first(NURELO_BIN, world.env());
    auto login = first.call("login", "login", sign_in(true));
    ASSERT_TRUE(login && login->contains("ok")) << error_of(login);
    expect_clean_exit(first);
    ASSERT_TRUE(lock_default_collection());

    StdioChild second(NURELO_BIN, world.env());
    EXPECT_EQ(error_of(second.call(1, "restore_session", json::object())), read_failed(kLocked));
    EXPECT_EQ(error_of(second.call(2, "get_saved_credentials", json::object())), read_failed(kLocked));
    EXPECT_EQ(error_of(second.call(3, "login", sign_in(true))), save_failed(kLocked));
    EXPECT_EQ(error_of(second.call(4, "login", sign_in(false))), save_failed(kLocked));
    EXPECT_EQ(error_of(second.call(5, "forget_saved_credentials", json::object())), remove_failed(kLocked));
    EXPECT_EQ(error_of(second.call(6, "logout", json::object())), remove_failed(kLocked));
    // A failed save signs nobody in.
    EXPECT_EQ(error_of(second.call(7, "list_available_groups", json::object())), "请先登录。");
    expect_clean_exit(second);

    auto tokens = issued_tokens(world.relay().sim());
    ASSERT_FALSE(tokens.empty());
    tokens.push_back(password());
    expect_nothing_in_the_clear(world, tokens, {&first, &second});
}

// Locked while signed in, with a kept record: restore_claude cannot read it,
// and configure_claude cannot keep what it would replace; neither touches
// the file.
TEST(ClaudeKeyringFaults, LockedKeyringStopsTheClaudeCommandsBeforeTheFile) {
    REQUIRE_PRIVATE_WORLD("unlocked");
    World world(/*with_client=*/false, seed());
    constexpr int kLocked = -25308;
    const fs::path settings = world.home() / ".claude" / "settings.json";
    fs::create_directories(settings.parent_path());
    auto put = [&](const std::string& text) {
        std::ofstream(settings, std::ios::binary | std::ios::trunc) << text;
        return text;
    };
    auto now = [&] {
        std::ifstream in(settings, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const json configure = {{"groupId", 3}, {"keyId", 107}, {"model", "claude-sonnet-5"}};

    StdioChild program(NURELO_BIN, world.env());
    auto login = program.call("login", "login", sign_in(false));
    ASSERT_TRUE(login && login->contains("ok")) << error_of(login);
    const std::string own = put(R"({"env": {"ANTHROPIC_API_KEY": "sk-ant-own"}})");
    auto configured = program.call(1, "configure_claude", configure);
    ASSERT_TRUE(configured && configured->contains("ok")) << error_of(configured);
    const std::string on_relay = now();
    ASSERT_TRUE(lock_default_collection());

    EXPECT_EQ(error_of(program.call(2, "restore_claude", json::object())), read_failed(kLocked));
    EXPECT_EQ(now(), on_relay);

    put(own);
    EXPECT_EQ(error_of(program.call(3, "configure_claude", configure)), save_failed(kLocked));
    EXPECT_EQ(now(), own);
    expect_clean_exit(program);
}

TEST(KeyringFaults, NoSecretServiceGivesEveryMessageWithItsCode) {
    REQUIRE_PRIVATE_WORLD("none");
    World world(/*with_client=*/false, seed());
    // One message whatever the operation: no keyring service runs, and what
    // to install.
    const std::string not_running =
        "没有正在运行的系统密钥环服务（-67585），请安装并启动 GNOME Keyring、KWallet 或 KeePassXC。";

    StdioChild program(NURELO_BIN, world.env());
    EXPECT_EQ(error_of(program.call(1, "restore_session", json::object())), not_running);
    EXPECT_EQ(error_of(program.call(2, "get_saved_credentials", json::object())), not_running);
    EXPECT_EQ(error_of(program.call(3, "login", sign_in(true))), not_running);
    EXPECT_EQ(error_of(program.call(4, "forget_saved_credentials", json::object())), not_running);
    EXPECT_EQ(error_of(program.call(5, "logout", json::object())), not_running);
    EXPECT_EQ(error_of(program.call(6, "list_available_groups", json::object())), "请先登录。");
    expect_clean_exit(program);

    auto tokens = issued_tokens(world.relay().sim());
    ASSERT_FALSE(tokens.empty());
    tokens.push_back(password());
    expect_nothing_in_the_clear(world, tokens, {&program});
}

}  // namespace
}  // namespace tandrel::test::keyring_faults_test

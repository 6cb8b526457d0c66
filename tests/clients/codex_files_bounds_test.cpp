// What the program accepts it can read back: a key the relay hands out is
// bounded before it is written, every client file it writes stays within
// the bound its own readers take, and the two bounds are tested together.
#include <gtest/gtest.h>

#include "clients/claude.hpp"
#include "clients/client_config.hpp"
#include "clients/codex.hpp"
#include "relay/keys.hpp"
#include "signed_in_world.hpp"

namespace tandrel::test::codex_files_bounds_test {
namespace {

using test::lay_out;
using test::Sandbox;
using test::tree;
using test::Tree;

const std::string kHugeKey = "sk-" + std::string((std::size_t{4} << 20) - 64, 'k');
const std::string kKeyNotUsable = "所选密钥不属于当前分组或已不可用，请重新加载密钥。";
const std::string kCreatedNotUsable = "新建密钥不可用，请重新加载密钥后重试。";

// The demo relay, with key 101 (Codex) and 107 (Claude Code) just under the
// relay client's own string bound of 4 MiB.
class HugeKeys : public test::SignedInWorld {
protected:
    relay_sim::json seed() override {
        auto s = test::demo_seed();
        for (auto& key : s["keys"])
            if (key["id"] == 101 || key["id"] == 107) key["key"] = kHugeKey;
        return s;
    }
    void SetUp() override {
        SignedInWorld::SetUp();
        workspace_.lookup = std::string(test::kScriptedClientPath);
    }
};

TEST_F(HugeKeys, AreUnusableAndNeverWritten) {
    const Tree before = {{".codex", "dir"},
                         {".codex/auth.json", R"(file:{"tokens":{"id_token":"x"}})"},
                         {".codex/config.toml", "file:model = \"o3\"\n"},
                         {".claude", "dir"},
                         {".claude/settings.json", "file:{\"theme\": \"dark\"}\n"}};
    lay_out(box.home(), before);
    test::ScopedEnv claude_dir("CLAUDE_CONFIG_DIR", (box.home() / ".claude").c_str());

    auto codex = clients::codex::enable_codex(*services_, state_, {.group_id = 1, .key_id = 101, .model = "gpt-6-sol"});
    ASSERT_FALSE(codex);
    EXPECT_EQ(codex.error(), kKeyNotUsable);
    auto claude = clients::claude::configure_claude(*services_, state_,
                                                    {.group_id = 3, .key_id = 107, .model = "claude-sonnet-5"});
    ASSERT_FALSE(claude);
    EXPECT_EQ(claude.error(), kKeyNotUsable);
    EXPECT_EQ(tree(box.home()), before);
    // Every command can still read what is there.
    EXPECT_TRUE(clients::client_config::get_client_config(*services_, {.platform = "openai"}));
    EXPECT_TRUE(clients::client_config::get_client_config(*services_, {.platform = "anthropic"}));
}

TEST(KeyBound, TheLongestUsableKeyIsWrittenAndReadBack) {
    Sandbox box;
    test::ScopedEnv claude_dir("CLAUDE_CONFIG_DIR", (box.home() / ".claude").c_str());
    const std::string origin = "https://relay.example";
    relay::ApiKey key;
    key.id = 1;
    key.group_id = 1;
    key.status = "active";
    key.key = "sk-" + std::string(relay::kMaxKeyBytes - 3, 'k');
    ASSERT_TRUE(relay::usable_for_group(key, 1));
    key.key += "k";
    EXPECT_FALSE(relay::usable_for_group(key, 1));
    key.key.pop_back();

    ASSERT_TRUE(clients::codex::write_codex(key.key, "gpt-6-sol", origin));
    auto settings = clients::claude::settings_path();
    ASSERT_TRUE(settings);
    ASSERT_TRUE(clients::claude::write_settings(*settings, key.key, "claude-sonnet-5", origin));

    auto paths = clients::codex::codex_paths();
    ASSERT_TRUE(paths);
    auto config = clients::files::snapshot(paths->config);
    auto auth = clients::files::snapshot(paths->auth);
    auto claude = clients::files::snapshot(*settings);
    ASSERT_TRUE(config && auth && claude);
    auto codex_shown = clients::client_config::read_codex(*config, *auth, origin);
    auto claude_shown = clients::client_config::read_claude(*claude, origin);
    ASSERT_TRUE(codex_shown && claude_shown);
    EXPECT_TRUE(codex_shown->relay);
    EXPECT_TRUE(claude_shown->relay);
}

// A file the program could read, rewritten bigger than it could read again
// (pretty-printing puts every element on an indented line of its own), is refused and left as it was.
TEST(WriteBound, ARewriteThatWouldOutgrowTheReadBoundIsRefused) {
    Sandbox box;
    const auto path = box.home() / ".claude" / "settings.json";
    // Compact: each element gains a line and its indentation when written back.
    std::string body = "{\"a\":[";
    body.reserve(clients::files::kMaxFileBytes);
    while (body.size() + 8 < clients::files::kMaxFileBytes / 2) body += "1,";
    body += "0]}";
    ASSERT_LE(body.size(), clients::files::kMaxFileBytes);
    test::put_file(path, body);

    auto written = clients::claude::write_settings(path, "sk-1", "claude-sonnet-5", "https://relay.example");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "无法生成 Claude Code 配置。");
    EXPECT_EQ(test::read_file(path), body);
}

// The same for config.toml: toml++ writes "k = 1" where the file had "k=1".
TEST(WriteBound, AConfigThatWouldOutgrowTheReadBoundIsRefused) {
    std::string config;
    config.reserve(clients::files::kMaxFileBytes);
    for (int i = 0; config.size() + 16 < clients::files::kMaxFileBytes; ++i) config += "k" + std::to_string(i) + "=1\n";
    auto merged = clients::codex::merge_config(config, "gpt-6-sol", "https://relay.example");
    ASSERT_FALSE(merged);
    EXPECT_EQ(merged.error(), "生成的 Codex 配置无效。");
}

}  // namespace
}  // namespace tandrel::test::codex_files_bounds_test

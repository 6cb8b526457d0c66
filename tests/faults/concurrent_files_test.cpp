// Eight Codex configurations and login resets at once, through the headless
// mode of the real program, round after round: whatever each command answers,
// every Codex file is at every moment one complete version, never a mix or a
// piece, and no temporary file is left behind.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "clients/codex.hpp"
#include "faults/stdio_child.hpp"
#include "faults/world.hpp"

namespace tandrel::faults {
namespace {

constexpr std::string_view kUserConfig = "model = \"o3\"\n# the user's own settings\n[profiles.work]\nmodel = \"o4\"\n";
constexpr std::string_view kUserAuth = "{\n  \"tokens\": {\"id_token\": \"signed-in-with-chatgpt\"}\n}";

// Clean failures that overlapping replacements may give: the later writer
// finds the temporary name taken, or a file vanishes between its look and
// its read; the rollback's outcome may follow.
bool allowed_failure(const std::string& message) {
    static const std::set<std::string> first = {"无法创建临时配置文件，请检查文件访问权限。",
                                                "无法读取现有 Codex 配置。"};
    static const std::vector<std::string> suffixes = {"", " 已还原操作前的配置，请重新打开客户端。",
                                                      " 自动还原失败，请检查客户端配置文件的访问权限。"};
    for (const auto& f : first)
        for (const auto& s : suffixes)
            if (message == f + s) return true;
    return false;
}

class Versions {
public:
    explicit Versions(const std::string& origin) {
        configs_ = {std::string(kUserConfig), std::string(codex::kResetConfig)};
        for (auto model : codex::kModels) configs_.insert(*codex::codex_config(model, origin));
    }

    // Absent, or one of the texts a complete write leaves.
    bool complete_config(const std::optional<std::string>& text) const { return !text || configs_.count(*text); }
    bool complete_auth(const std::optional<std::string>& text) const {
        static const std::regex written(R"(\{\n  "OPENAI_API_KEY": "sk-[0-9a-z-]+"\n\})");
        return !text || *text == kUserAuth || std::regex_match(*text, written);
    }

private:
    std::set<std::string> configs_;
};

TEST(ConcurrentReplacement, EveryFileIsAlwaysACompleteOldOrNewVersion) {
    REQUIRE_WORLD("unlocked");
    World world(/*with_client=*/true);
    const Versions versions(world.relay().settings().relay_origin);
    fs::create_directories(world.codex_dir());
    const fs::path config = world.codex_dir() / "config.toml", auth = world.codex_dir() / "auth.json";
    {
        std::ofstream(config, std::ios::binary) << kUserConfig;
        std::ofstream(auth, std::ios::binary) << kUserAuth;
    }

    StdioChild program(NURELO_BIN, world.env());
    auto login = program.call("login", "login",
                              {{"email", test::kDemoEmail}, {"password", test::kDemoPassword},
                               {"rememberCredentials", false}});
    ASSERT_TRUE(login && login->contains("ok")) << (login ? login->dump() : "no answer");

    // A reader that looks at both files as fast as it can while commands run.
    std::atomic<bool> watching{true};
    std::atomic<long> looks{0};
    std::mutex seen_mutex;
    std::vector<std::string> torn;
    std::thread watcher([&] {
        while (watching) {
            auto c = read_file(config), a = read_file(auth);
            bool ok_c = versions.complete_config(c), ok_a = versions.complete_auth(a);
            if (!ok_c || !ok_a) {
                std::lock_guard g(seen_mutex);
                if (torn.size() < 5) torn.push_back(!ok_c ? "config.toml: " + *c : "auth.json: " + *a);
            }
            ++looks;
        }
    });

    const std::vector<std::string> models(codex::kModels.begin(), codex::kModels.end());
    const json key_choices[] = {nullptr, 101, 102};
    int enabled = 0, reset = 0, refused = 0;
    constexpr int kRounds = 4, kAtOnce = 8;
    for (int round = 0; round < kRounds; ++round) {
        std::string lines;
        std::vector<json> ids;
        for (int i = 0; i < kAtOnce; ++i) {
            json id = "r" + std::to_string(round) + "-" + std::to_string(i);
            json request = (i + round) % 2 == 0
                               ? json{{"id", id},
                                      {"cmd", "enable_codex"},
                                      {"args",
                                       {{"groupId", 1},
                                        {"keyId", key_choices[(i + round) % 3]},
                                        {"model", models[static_cast<std::size_t>(i + round) % models.size()]}}}}
                               : json{{"id", id}, {"cmd", "reset_chatgpt_login"}, {"args", json::object()}};
            lines += request.dump() + "\n";
            ids.push_back(id);
        }
        program.send_lines(lines);  // one write: the eight arrive together

        for (const auto& id : ids) {
            auto got = program.answer(id, 90s);
            ASSERT_TRUE(got) << "no answer to " << id << "; stderr: " << program.standard_error();
            const json& a = got->answer;
            if (a.contains("ok")) {
                ASSERT_TRUE(a["ok"].is_object() && a["ok"].contains("launch_error")) << a.dump();
                (a["ok"].contains("key") ? enabled : reset)++;
            } else {
                ASSERT_TRUE(a.contains("error") && a["error"].is_string()) << a.dump();
                EXPECT_TRUE(allowed_failure(a["error"].get<std::string>())) << a.dump();
                ++refused;
            }
        }

        // After every step: each file whole, and nothing half-written beside them.
        EXPECT_TRUE(versions.complete_config(read_file(config))) << "round " << round;
        EXPECT_TRUE(versions.complete_auth(read_file(auth))) << "round " << round;
        for (const auto& entry : fs::directory_iterator(world.codex_dir()))
            EXPECT_EQ(entry.path().extension(), entry.path().filename() == "auth.json" ? ".json" : ".toml")
                << "left behind: " << entry.path();
    }
    watching = false;
    watcher.join();

    EXPECT_TRUE(torn.empty()) << "a reader saw a partial file: " << torn.front();
    EXPECT_GT(looks.load(), 0);
    // Both commands got through at least once; collisions are allowed, not required.
    EXPECT_GT(enabled, 0);
    EXPECT_GT(reset, 0);
    RecordProperty("enabled", enabled);
    RecordProperty("reset", reset);
    RecordProperty("refused", refused);

    auto status = program.finish(30s);
    ASSERT_TRUE(status) << "the program did not end after its input closed";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << program.standard_error();
}

}  // namespace
}  // namespace tandrel::faults

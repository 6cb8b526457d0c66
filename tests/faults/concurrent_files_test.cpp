// Several programs configuring and resetting Codex at once, through the
// headless mode of the real program, round after round. The pair is written
// by one command at a time: no command collides with another, after every round
// config.toml and auth.json come from the same command, a reader never sees
// a partial file, and nothing but the lock file is left beside them.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "clients/codex.hpp"
#include "clients/files.hpp"
#include "faults/stdio_child.hpp"
#include "faults/world.hpp"

namespace tandrel::test::concurrent_files_test {
namespace {

constexpr std::string_view kUserConfig = "model = \"o3\"\n# the user's own settings\n[profiles.work]\nmodel = \"o4\"\n";
constexpr std::string_view kUserAuth = "{\n  \"tokens\": {\"id_token\": \"signed-in-with-chatgpt\"}\n}";

// Answers that only a second writer of the pair could cause: a temporary
// name taken, a file gone between look and read, a rollback.
bool collision(const std::string& message) {
    for (auto sign : {"临时配置文件", "无法读取现有 Codex 配置", "还原"})
        if (message.find(sign) != std::string::npos) return true;
    return false;
}

// What one command leaves: the model of config.toml (empty for the reset)
// and the id of the key in auth.json (0 for none).
using Pair = std::pair<std::string, std::int64_t>;

class Versions {
public:
    explicit Versions(const std::string& origin) {
        const clients::files::Snapshot user{std::string(kUserConfig)};
        configs_[std::string(kUserConfig)] = "<user>";
        configs_[*clients::codex::reset_config(user)] = "";
        for (auto model : clients::codex::kModels) configs_[*clients::codex::merge_config(user, model, origin)] = std::string(model);
    }

    // The model of a complete config.toml, "<user>" for the one it started
    // with, "" for the reset; none for anything else.
    std::optional<std::string> model_of(const std::optional<std::string>& text) const {
        if (!text) return "<absent>";
        auto it = configs_.find(*text);
        if (it == configs_.end()) return std::nullopt;
        return it->second;
    }
    bool complete_auth(const std::optional<std::string>& text) const {
        static const std::regex written(R"(\{\n  "OPENAI_API_KEY": "[^"]+"\n\})");
        return !text || *text == kUserAuth || std::regex_match(*text, written);
    }

private:
    std::map<std::string, std::string> configs_;
};

std::int64_t key_id_of(World& world, const std::optional<std::string>& auth) {
    if (!auth) return 0;
    auto doc = json::parse(*auth, nullptr, false);
    if (!doc.is_object() || !doc.contains("OPENAI_API_KEY") || !doc["OPENAI_API_KEY"].is_string()) return -1;
    const auto secret = doc["OPENAI_API_KEY"].get<std::string>();
    const auto state = world.relay().sim().state();
    for (const auto& key : state["keys"])
        if (key.value("key", "") == secret) return key["id"].get<std::int64_t>();
    return -1;
}

TEST(ConcurrentReplacement, OneWriterOfTheCodexPairAtATime) {
    REQUIRE_PRIVATE_WORLD("unlocked");
    World world(/*with_client=*/true);
    const Versions versions(world.relay().settings().relay_origin);
    fs::create_directories(world.codex_dir());
    const fs::path config = world.codex_dir() / "config.toml", auth = world.codex_dir() / "auth.json";
    {
        std::ofstream(config, std::ios::binary) << kUserConfig;
        std::ofstream(auth, std::ios::binary) << kUserAuth;
    }

    constexpr int kPrograms = 4, kRounds = 6;
    std::vector<std::unique_ptr<StdioChild>> programs;
    for (int p = 0; p < kPrograms; ++p) {
        programs.push_back(std::make_unique<StdioChild>(NURELO_BIN, world.env()));
        auto login = programs.back()->call("login", "login",
                                           {{"email", test::kDemoEmail}, {"password", test::kDemoPassword},
                                            {"rememberCredentials", false}});
        ASSERT_TRUE(login && login->contains("ok")) << (login ? login->dump() : "no answer");
    }

    // A reader that looks at both files as fast as it can while commands run.
    std::atomic<bool> watching{true};
    std::atomic<long> looks{0};
    std::mutex seen_mutex;
    std::vector<std::string> torn;
    std::thread watcher;
    // Stopped and joined however the test ends.
    struct Join {
        std::atomic<bool>& flag;
        std::thread& thread;
        ~Join() {
            flag = false;
            if (thread.joinable()) thread.join();
        }
    } join_watcher{watching, watcher};
    watcher = std::thread([&] {
        while (watching) {
            auto c = read_file(config), a = read_file(auth);
            bool ok_c = versions.model_of(c).has_value(), ok_a = versions.complete_auth(a);
            if (!ok_c || !ok_a) {
                std::lock_guard g(seen_mutex);
                if (torn.size() < 5) torn.push_back(!ok_c ? "config.toml: " + *c : "auth.json: " + *a);
            }
            ++looks;
        }
    });

    // Each enable of a round has its own model and key: key 101 or 102 of
    // group 1, or the key the program finds or makes in group 2.
    const json key_choices[][2] = {{1, 101}, {1, 102}, {2, nullptr}};
    Pair state{"<user>", -1};
    int enabled = 0, reset = 0, relay_failures = 0, lock_refused = 0;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<std::pair<int, json>> sent;  // program, id
        std::map<std::string, std::string> model_of_id;
        for (int p = 0; p < kPrograms; ++p) {
            std::string lines;
            json id = "e" + std::to_string(round) + "-" + std::to_string(p);
            const auto& choice = key_choices[static_cast<std::size_t>(p + round) % 3];
            std::string model(clients::codex::kModels[static_cast<std::size_t>(p + round) % clients::codex::kModels.size()]);
            model_of_id[id] = model;
            lines += json{{"id", id},
                          {"cmd", "enable_codex"},
                          {"args", {{"groupId", choice[0]}, {"keyId", choice[1]}, {"model", model}}}}
                         .dump() +
                     "\n";
            sent.emplace_back(p, id);
            if ((p + round) % 3 == 0) {
                json reset_id = "r" + std::to_string(round) + "-" + std::to_string(p);
                lines += json{{"id", reset_id}, {"cmd", "reset_chatgpt_login"}, {"args", json::object()}}.dump() + "\n";
                sent.emplace_back(p, reset_id);
            }
            programs[static_cast<std::size_t>(p)]->send_lines(lines);
        }

        std::set<Pair> outcomes;
        for (const auto& [p, id] : sent) {
            auto got = programs[static_cast<std::size_t>(p)]->answer(id, 120s);
            ASSERT_TRUE(got) << "no answer to " << id << "; stderr: " << programs[static_cast<std::size_t>(p)]->standard_error();
            const json& a = got->answer;
            if (a.contains("error")) {
                // A relay that cannot keep up (under a sanitizer) fails a
                // command before it touches a file; a collision never happens.
                ASSERT_TRUE(a["error"].is_string()) << a.dump();
                // Under a sanitizer on a busy machine a writer can queue
                // behind the others for longer than the lock's wait; it is
                // refused before it changes anything, which the round's
                // checks below hold it to.
                if (a["error"] == clients::files::kLockFailed) {
                    ++lock_refused;
                    continue;
                }
                EXPECT_FALSE(collision(a["error"].get<std::string>()))
                    << "one writer at a time leaves nothing to collide: " << a.dump();
                ++relay_failures;
                continue;
            }
            ASSERT_TRUE(a["ok"].is_object() && a["ok"].contains("launch_error")) << a.dump();
            if (a["ok"].contains("key")) {
                outcomes.insert({model_of_id[id.get<std::string>()], a["ok"]["key"]["id"].get<std::int64_t>()});
                ++enabled;
            } else {
                outcomes.insert({"", 0});
                ++reset;
            }
        }

        // The pair on disk is the one some command of this round wrote (or
        // the last round's, when none of this round got through).
        auto c = read_file(config), a = read_file(auth);
        auto model = versions.model_of(c);
        ASSERT_TRUE(model) << "round " << round << ": config.toml is no complete version: " << c.value_or("");
        EXPECT_TRUE(versions.complete_auth(a)) << "round " << round;
        if (outcomes.empty()) outcomes.insert(state);
        state = {*model, key_id_of(world, a)};
        EXPECT_TRUE(outcomes.count(state)) << "round " << round << ": config.toml of model \"" << state.first
                                           << "\" beside auth.json of key " << state.second << ": " << a.value_or("<absent>");
        for (const auto& entry : fs::directory_iterator(world.codex_dir())) {
            auto name = entry.path().filename().string();
            EXPECT_TRUE(name == "auth.json" || name == "config.toml" || name == "nurelo.lock")
                << "left behind: " << entry.path();
        }
    }
    watching = false;
    watcher.join();

    EXPECT_GT(enabled, 0);
    EXPECT_GT(reset, 0);
    EXPECT_TRUE(torn.empty()) << "a reader saw a partial file: " << torn.front();
    EXPECT_GT(looks.load(), 0);
    RecordProperty("enabled", enabled);
    RecordProperty("reset", reset);
    RecordProperty("relay_failures", relay_failures);
    RecordProperty("lock_refused", lock_refused);

    for (auto& program : programs) {
        auto status = program->finish(30s);
        ASSERT_TRUE(status) << "the program did not end after its input closed";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << program->standard_error();
    }
}

}  // namespace
}  // namespace tandrel::test::concurrent_files_test

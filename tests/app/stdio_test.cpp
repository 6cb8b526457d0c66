/*
 * Feeds newline-separated JSON requests to serve_stdio through string streams and compares the
 * answers it writes. serve() collects the output lines in a map keyed by id and the tests look
 * answers up there, so the order of the answers is not checked. Each test gets a new fixture with
 * its own state and dispatcher.
 */
#include "app/stdio.hpp"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "core/runtime.hpp"
#include "core/settings.hpp"
#include "support/memory_keychain.hpp"
#include "support/scripted_workspace.hpp"

namespace tandrel::app {
namespace {

class Headless : public ::testing::Test {
protected:
    // Answers keyed by id; every line must be one JSON object.
    std::map<std::string, nlohmann::json> serve(const std::string& input) {
        std::istringstream in(input);
        std::ostringstream out;
        serve_stdio(dispatcher_, in, out);
        std::map<std::string, nlohmann::json> answers;
        std::istringstream lines(out.str());
        for (std::string line; std::getline(lines, line);) {
            // parse throws on text that is not JSON, so a stray output line fails the test here.
            auto j = nlohmann::json::parse(line);
            // dump keeps the JSON form of the id: 1 stays 1, "two" keeps its quotes, and a missing
            // id becomes null. A later answer with the same id replaces the earlier one.
            answers[j["id"].dump()] = j;
        }
        return answers;
    }

    core::Settings settings_{"https://relay.invalid", ""};
    core::Runtime runtime_;
    core::AppState state_;
    // Nothing real is touched: a keychain in memory, a desktop without the client.
    test::MemoryKeychain keychain_;
    test::EmptyDesktop desktop_;
    // Declared last because members are initialised in order and this one is built from those
    // above.
    Dispatcher dispatcher_{core::Services{settings_, runtime_, keychain_, desktop_}, state_};
};

TEST_F(Headless, EveryRequestIsAnsweredUnderItsOwnId) {
    auto answers = serve(
        R"({"id": 1, "cmd": "list_group_keys", "args": {"groupId": 0}})" "\n"
        R"({"id": "two", "cmd": "list_group_keys", "args": {"groupId": 0}})" "\n");
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_TRUE(answers.count("1"));
    EXPECT_TRUE(answers.count("\"two\""));
}

TEST_F(Headless, BadLinesGetAnErrorAndServingGoesOn) {
    auto answers = serve(
        "not json\n"
        "[1,2]\n"
        R"({"id": 3, "cmd": 7})" "\n"
        R"({"id": 4, "cmd": "Login", "args": {}})" "\n"
        R"({"id": 5, "cmd": "list_group_keys", "args": {"groupId": "12"}})" "\n"
        "\n"
        R"({"id": 6, "cmd": "enable_codex", "args": {"groupId": 1.5, "model": "x"}})" "\n");
    EXPECT_EQ(answers.at("null")["error"], "请求必须是带有字符串 cmd 的 JSON 对象。");
    EXPECT_EQ(answers.at("3")["error"], "请求必须是带有字符串 cmd 的 JSON 对象。");
    EXPECT_EQ(answers.at("4")["error"], "命令 Login 不存在。");
    // Numbers are not converted: the string "12" is refused here, and 1.5 below is not cut to 1.
    EXPECT_EQ(answers.at("5")["error"], "命令 list_group_keys 的参数 groupId 无效：需要整数。");
    EXPECT_EQ(answers.at("6")["error"], "命令 enable_codex 的参数 groupId 无效：需要整数。");
}

TEST_F(Headless, CommandsWithoutArgumentsIgnoreWhatIsSent) {
    auto answers = serve(R"({"id": 1, "cmd": "reset_chatgpt_login", "args": {"unexpected": [1, 2]}})" "\n"
                         R"({"id": 2, "cmd": "reset_chatgpt_login"})" "\n");
    for (auto id : {"1", "2"}) {
        auto& a = answers.at(id);
        if (a.contains("error")) {
            // The command may still fail for another reason on this empty desktop, but not with a
            // complaint about its arguments (参数).
            EXPECT_EQ(a["error"].get<std::string>().find("参数"), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace tandrel::app

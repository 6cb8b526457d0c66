/*
 * Drives serve_stdio with requests, one per line, and checks the lines it writes back. Headless
 * holds a Dispatcher over an in-memory keychain and an empty desktop, and files answers by id for
 * tests where order does not matter. HeadlessEvents feeds a ScriptedInput instead, whose steps are
 * request lines or functions run when the server reads on, so events can be emitted at a chosen
 * point between requests. Its tests work on the raw output, because the order and wholeness of
 * lines matter there.
 */
#include "app/stdio.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <sstream>
#include <thread>
#include <variant>
#include <vector>

#include "app/events.hpp"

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
            auto j = nlohmann::json::parse(line);
            // The key is the id as JSON text: the number 1 gives 1, while the string two keeps its
            // quotes. A missing id counts as null, and a repeated id overwrites the earlier
            // answer.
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
    // Declared last because its initialiser uses the members above, which are then built before it
    // and destroyed after it.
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
    // Lines that give no id are answered under null; answers sharing that key overwrite one
    // another, so the last one is seen.
    EXPECT_EQ(answers.at("null")["error"], "请求必须是带有字符串 cmd 的 JSON 对象。");
    EXPECT_EQ(answers.at("3")["error"], "请求必须是带有字符串 cmd 的 JSON 对象。");
    EXPECT_EQ(answers.at("4")["error"], "命令 Login 不存在。");
    // Nothing is converted to an integer: the string 12 here and the number 1.5 below are both
    // refused.
    EXPECT_EQ(answers.at("5")["error"], "命令 list_group_keys 的参数 groupId 无效：需要整数。");
    EXPECT_EQ(answers.at("6")["error"], "命令 enable_codex 的参数 groupId 无效：需要整数。");
}

TEST_F(Headless, CommandsWithoutArgumentsIgnoreWhatIsSent) {
    auto answers = serve(R"({"id": 1, "cmd": "reset_chatgpt_login", "args": {"unexpected": [1, 2]}})" "\n"
                         R"({"id": 2, "cmd": "reset_chatgpt_login"})" "\n");
    for (auto id : {"1", "2"}) {
        auto& a = answers.at(id);
        if (a.contains("error")) {
            // The command may fail for other reasons; only an error that speaks of an argument
            // (参数) would show that args were examined.
            EXPECT_EQ(a["error"].get<std::string>().find("参数"), std::string::npos);
        }
    }
}

// Input that runs a step between its lines, while the serving reads on: the
// core's events then come in the middle of the answers.
class ScriptedInput : public std::streambuf {
public:
    using Step = std::variant<std::string, std::function<void()>>;
    explicit ScriptedInput(std::vector<Step> steps) : steps_(std::move(steps)) {}

protected:
    // Called when the current line is used up. Functions run here, on the reading thread, until a
    // text step is found, and that text becomes the new buffer. A text step must not be empty, as
    // its first character is returned. Running out of steps is the end of input.
    int_type underflow() override {
        while (next_ < steps_.size()) {
            Step& step = steps_[next_++];
            if (auto* run = std::get_if<std::function<void()>>(&step)) {
                (*run)();
                continue;
            }
            line_ = std::get<std::string>(step);
            setg(line_.data(), line_.data(), line_.data() + line_.size());
            return traits_type::to_int_type(line_[0]);
        }
        return traits_type::eof();
    }

private:
    std::vector<Step> steps_;
    std::size_t next_ = 0;
    std::string line_;
};

class HeadlessEvents : public Headless {
protected:
    std::string serve_script(std::vector<ScriptedInput::Step> steps, bool events) {
        ScriptedInput input(std::move(steps));
        std::istream in(&input);
        std::ostringstream out;
        EXPECT_TRUE(serve_stdio(dispatcher_, in, out, events));
        return out.str();
    }

    // The returned step calls events() when it runs, not now, and captures this, so it must not
    // outlive the fixture.
    std::function<void()> emitting(std::function<void(Events&)> f) {
        return [this, f] { f(dispatcher_.events()); };
    }
};

// Synchronous commands answer in the order asked, so the lines' order is the script's.
const std::string kAsk1 = R"({"id": 1, "cmd": "get_saved_credentials"})" "\n";
const std::string kAsk2 = R"({"id": 2, "cmd": "forget_saved_credentials"})" "\n";
const std::string kAnswers = "{\"id\":1,\"ok\":null}\n{\"id\":2,\"ok\":null}\n";

TEST_F(HeadlessEvents, EachEventIsALineOfItsOwnBetweenTheAnswers) {
    const std::string out = serve_script(
        {kAsk1, emitting([](Events& e) { emit(e, table::kAccount, relay::Account{"user@example.com", 12.5}); }),
         kAsk2, emitting([](Events& e) {
             emit(e, table::kClientKey,
                  ClientKey{"anthropic", relay::ListedKey{7, "Nurelo", "sk-…abcd", 10, 9.5, "2030-01-01T00:00:00Z"}, true});
             emit(e, table::kSessionEnded);
         })},
        true);
    // Compared as text, so field order and number form count too: event stands before data, a
    // quota given as 10 is written 10.0, and an event without a payload has null data.
    EXPECT_EQ(out,
              "{\"id\":1,\"ok\":null}\n"
              "{\"event\":\"account\",\"data\":{\"email\":\"user@example.com\",\"balance\":12.5}}\n"
              "{\"id\":2,\"ok\":null}\n"
              "{\"event\":\"client_key\",\"data\":{\"platform\":\"anthropic\",\"key\":{\"id\":7,\"name\":\"Nurelo\","
              "\"preview\":\"sk-…abcd\",\"quota\":10.0,\"quota_used\":9.5,\"expires_at\":\"2030-01-01T00:00:00Z\"},"
              "\"usable\":true}}\n"
              "{\"event\":\"session_ended\",\"data\":null}\n");
}

// Without --events the output is the answers alone, as it always was; and
// once serving has ended nothing is written where it wrote.
TEST_F(HeadlessEvents, WithoutTheOptionOrAfterServingNoEventIsWritten) {
    auto account = emitting([](Events& e) { emit(e, table::kAccount, relay::Account{"user@example.com", 1}); });
    EXPECT_EQ(serve_script({kAsk1, account, kAsk2, account}, false), kAnswers);
    EXPECT_EQ(serve_script({kAsk1, kAsk2}, true), kAnswers);
    // serve_script has returned and its output stream is gone, so a listener still attached would
    // write to a dead object.
    account();  // no listener: dropped, nothing touched
}

// Texts that are no UTF-8 (a relay's broken name) still make one line of
// JSON; a name that is none of the table's events makes none.
TEST_F(HeadlessEvents, AnEventLineIsAlwaysJsonAndOnlyTheTablesEventsAreWritten) {
    const std::string out = serve_script(
        {emitting([](Events& e) {
             // Neither ff nor fe can occur in UTF-8; each byte becomes one U+FFFD, hence two in
             // the expected line.
             emit(e, table::kAccount, relay::Account{"bad\xff\xfe@example.com", 1});
             e.emit("Account", nullptr);
             e.emit("login", nullptr);
         })},
        true);
    EXPECT_EQ(out, "{\"event\":\"account\",\"data\":{\"email\":\"bad\uFFFD\uFFFD@example.com\",\"balance\":1.0}}\n");
}

// Events from other threads while asynchronous answers are written: every
// line whole, none lost.
TEST_F(HeadlessEvents, EventsFromManyThreadsAndAnswersNeverShareALine) {
    constexpr int kThreads = 4, kEach = 200, kAsks = 50;
    std::vector<std::thread> emitters;
    std::vector<ScriptedInput::Step> steps;
    steps.push_back(emitting([&](Events& e) {
        // The threads capture the dispatcher's Events object itself by reference, so they may go
        // on using it after this step returns.
        for (int t = 0; t < kThreads; ++t)
            emitters.emplace_back([&e] {
                for (int i = 0; i < kEach; ++i) emit(e, table::kAccount, relay::Account{"user@example.com", double(i)});
            });
    }));
    for (int i = 0; i < kAsks; ++i)
        steps.push_back(R"({"id": )" + std::to_string(i) + R"(, "cmd": "list_group_keys", "args": {"groupId": 1}})" "\n");
    // Joining is the last step before the end of input, so serving cannot end while events are
    // still coming; later ones would be dropped and the count would fall short of 4 * 200 = 800.
    steps.push_back(emitting([&](Events&) {
        for (auto& t : emitters) t.join();
    }));
    std::istringstream lines(serve_script(std::move(steps), true));
    int events = 0, answers = 0;
    for (std::string line; std::getline(lines, line);) {
        const auto j = nlohmann::json::parse(line);  // throws on a torn line
        if (j.contains("event")) ++events;
        else if (j.contains("id")) ++answers;
    }
    EXPECT_EQ(events, kThreads * kEach);
    // The output is taken as soon as serve_stdio returns, so all 50 answers are there only if it
    // finishes pending commands first.
    EXPECT_EQ(answers, kAsks);
}

}  // namespace
}  // namespace tandrel::app

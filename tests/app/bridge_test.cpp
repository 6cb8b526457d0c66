/*
 * Tests the bridge between the page and the application: request texts go through handle_request
 * to a dispatcher and come back as an Answer by callback. The helpers around it are called
 * directly: decoding a message, choosing the address to open, recognising the application's own
 * page and building the page's scripts. Only the fixture's test needs a dispatcher; the others
 * pass plain values or a ShellConfig. Answers and refusals are compared as exact strings, since
 * the page receives them as they are.
 */
#include "app/bridge.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>

#include "core/json_nesting.hpp"
#include "core/runtime.hpp"
#include "core/settings.hpp"
#include "support/memory_keychain.hpp"
#include "support/scripted_workspace.hpp"

namespace tandrel::test::bridge_test {
namespace {

using namespace app;

// nested(2) is "[[]]"; a depth of 0 gives the empty text.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The dispatcher is handed the members above it, so it must stay declared last: members are built
// in declaration order and destroyed in reverse, which keeps the others alive for as long as it
// exists.
class Bridge : public ::testing::Test {
protected:
    // The one answer to a request text; a second answer fails the test.
    Answer ask(const std::string& text) {
        // The callback shares ownership of the promise and the counter because it may run after
        // ask has timed out and returned; references to locals would dangle then.
        auto answered = std::make_shared<std::promise<Answer>>();
        auto calls = std::make_shared<std::atomic<int>>(0);
        handle_request(dispatcher_, text, [answered, calls](Answer a) {
            // The atomic increment lets exactly one call see 1, even from different threads. A
            // second set_value would throw inside the callback instead of reporting a plain
            // failure.
            if (++*calls == 1) answered->set_value(std::move(a));
            else ADD_FAILURE() << "answered twice";
        });
        auto future = answered->get_future();
        // The wait is bounded so that a lost answer fails the test instead of hanging it; the
        // caller then compares an empty Answer.
        if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << "no answer to " << text;
            return {};
        }
        return future.get();
    }

    // The .invalid domain is reserved and never resolves, so no request can reach a real host.
    core::Settings settings_{"https://relay.invalid", ""};
    core::Runtime runtime_;
    core::AppState state_;
    test::MemoryKeychain keychain_;  // the requests below never save
    test::EmptyDesktop workspace_;
    Dispatcher dispatcher_{core::Services{settings_, runtime_, keychain_, workspace_}, state_};
};

TEST_F(Bridge, AnswersEveryRequestTextOnce) {
    const std::string bad(kBadRequest);
    // One level for the request object itself: args may nest one less.
    const std::string deepest = nested(core::kMaxJsonNesting - 1);
    // Worked example for the nesting rows: were the limit 64, `deepest` would be 63 brackets, the
    // request object would make it 64 and pass, and the extra array in the next row would make it
    // 65 and fail. An empty cmd is still a string, so it gets past decoding and is answered as an
    // unknown command, with nothing between the two spaces.
    struct Case {
        std::string text;
        Answer answer;
    } cases[] = {
        // Routed to the command, with its arguments.
        {R"({"cmd": "get_saved_credentials", "args": {}})", {true, "null"}},
        {R"({"id": 4, "cmd": "list_group_keys", "args": {"groupId": "12"}})",
         {false, "命令 list_group_keys 的参数 groupId 无效：需要整数。"}},
        // Without args the command gets none.
        {R"({"cmd": "get_saved_credentials"})", {true, "null"}},
        {R"({"cmd": "list_group_keys"})", {false, "命令 list_group_keys 的参数 groupId 无效：需要整数。"}},
        // Not an object.
        {"not json", {false, bad}},
        {"", {false, bad}},
        {"[1, 2]", {false, bad}},
        {R"("get_saved_credentials")", {false, bad}},
        {"null", {false, bad}},
        // No cmd, or not a string.
        {R"({"args": {}})", {false, bad}},
        {R"({"cmd": 7})", {false, bad}},
        {R"({"cmd": null})", {false, bad}},
        {R"({"cmd": ["get_saved_credentials"]})", {false, bad}},
        // Nesting: up to the limit is served, one level deeper is refused
        // before parsing.
        {R"({"cmd": "get_saved_credentials", "args": )" + deepest + "}", {true, "null"}},
        {R"({"cmd": "get_saved_credentials", "args": [)" + deepest + "]}", {false, bad}},
        {nested(100000), {false, bad}},
        // Brackets inside strings are not nesting.
        {R"({"cmd": "get_saved_credentials", "args": {"note": ")" + nested(1000) + R"("}})", {true, "null"}},
        // Not one of the commands.
        {R"({"cmd": "Login", "args": {}})", {false, "命令 Login 不存在。"}},
        {R"({"cmd": ""})", {false, "命令  不存在。"}},
    };
    for (const auto& c : cases) {
        Answer a = ask(c.text);
        // The trace is cut to 80 characters because one of the texts is 200000 long.
        EXPECT_EQ(a.ok, c.answer.ok) << c.text.substr(0, 80);
        EXPECT_EQ(a.body, c.answer.body) << c.text.substr(0, 80);
    }
}

// Only a missing args becomes {}; an explicit null stays null. Decoding doesn't judge the type of
// args, so an array passes here too and is left for the command to refuse.
TEST(BridgeDecoding, AbsentArgsAreTheEmptyObjectAndOthersPassAsTheyAre) {
    struct Case {
        const char* text;
        const char* args;
    } cases[] = {
        {R"({"cmd": "x"})", "{}"},
        {R"({"cmd": "x", "args": {"a": [1]}})", R"({"a": [1]})"},
        {R"({"cmd": "x", "args": null})", "null"},
        {R"({"cmd": "x", "args": [1, 2]})", "[1, 2]"},
    };
    for (const auto& c : cases) {
        auto r = decode_request(parse_message(c.text));
        ASSERT_TRUE(r) << c.text;
        EXPECT_EQ(r->cmd, "x");
        // Compared as parsed JSON, so spacing doesn't matter.
        EXPECT_EQ(r->args, nlohmann::json::parse(c.args)) << c.text;
    }
}

// The address must equal the configured one character for character: a query, a fragment or even a
// trailing slash is refused. Other members such as target are ignored, but the nesting limit still
// covers them: the last row carries the permitted url and is refused for its depth alone.
TEST(BridgeOpener, OpensOnlyThePermittedAddress) {
    ShellConfig config;
    config.permitted_open_url = "https://relay.example/purchase";
    const std::string refused(kOpenRefused);
    struct Case {
        std::string text;
        std::string opened;  // empty: refused
    } cases[] = {
        {R"({"url": "https://relay.example/purchase"})", "https://relay.example/purchase"},
        {R"({"url": "https://relay.example/purchase", "target": "_blank"})", "https://relay.example/purchase"},
        {R"({"url": "https://relay.example/purchase?x=1"})", ""},
        {R"({"url": "https://relay.example/purchase#a"})", ""},
        {R"({"url": "https://relay.example/purchase/"})", ""},
        {R"({"url": "https://relay.example"})", ""},
        {R"({"url": "file:///etc/passwd"})", ""},
        {R"({"url": ""})", ""},
        {R"({"url": 7})", ""},
        {R"({})", ""},
        {R"(["https://relay.example/purchase"])", ""},
        {"not json", ""},
        {R"({"url": "https://relay.example/purchase", "x": )" + nested(core::kMaxJsonNesting) + "}", ""},
    };
    for (const auto& c : cases) {
        auto r = address_to_open(config, c.text);
        if (c.opened.empty()) {
            // An empty `opened` can stand for refusal because the empty address is itself refused,
            // as one of the rows checks.
            EXPECT_EQ(r, core::err(refused)) << c.text.substr(0, 80);
        } else {
            EXPECT_EQ(r, c.opened) << c.text;
        }
    }
    // Reports the outcome of the launch in the same Answer form as a command; success has no
    // result to give, hence "null".
    EXPECT_TRUE(opened(true).ok);
    EXPECT_EQ(opened(true).body, "null");
    EXPECT_FALSE(opened(false).ok);
    EXPECT_EQ(opened(false).body, "无法打开默认浏览器。");
}

TEST(BridgePage, OnlyTheAppsOwnOriginIsItsPage) {
    struct Case {
        const char* uri;
        bool own;
    } cases[] = {
        {"nurelo://localhost", true},
        {"nurelo://localhost/", true},
        {"nurelo://localhost/index.html", true},
        {"nurelo://localhost/assets/app.js?v=1#top", true},
        {"nurelo://localhostx/", false},
        {"nurelo://localhost.example/", false},
        {"nurelo://localhost@example.com/", false},
        {"nurelo://localhost:8080/", false},
        {"nurelo://other/index.html", false},
        {"nurelo:///index.html", false},
        {"https://localhost/index.html", false},
        {"http://nurelo://localhost/", false},
        {"about:blank", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(own_page(c.uri), c.own) << c.uri;
    ShellConfig config;
    EXPECT_EQ(start_uri(config), "nurelo://localhost/index.html");
    // Ties the two functions together: if the origin changed in only one of them, the start page
    // would no longer count as the application's own.
    EXPECT_TRUE(own_page(start_uri(config)));
}

TEST(BridgePage, ScriptsHandTheServiceSiteToThePageAndRouteNewWindowLinksToTheOpener) {
    ShellConfig config;
    config.service_site_url = "https://relay.example";
    auto scripts = page_scripts(config);
    // Stops here on a wrong count, before the scripts are indexed.
    ASSERT_EQ(scripts.size(), 2u);
    EXPECT_EQ(scripts[0], R"(window.__NURELO__ = Object.freeze({ serviceSiteUrl: "https://relay.example" });)");
    // The posted object has the `url` member that address_to_open reads, so the two must change
    // together. Only this fragment is sought, which leaves the rest of the script free to change.
    EXPECT_NE(scripts[1].find("window.webkit.messageHandlers.opener.postMessage({ url: url.href })"), std::string::npos);
}

}  // namespace
}  // namespace tandrel::test::bridge_test

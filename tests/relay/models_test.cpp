// The relay's model lists asked as a client asks them: the request the relay
// sees for each client's way of sending its key, what each answer says, the
// bounds of the call, and the proxy named when the relay cannot be reached.
#include "relay/models.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "relay/http.hpp"
#include "relay/support/relay_fixture.hpp"

namespace tandrel::test::models_test {
namespace {

using namespace relay;
using namespace relay::models;

using namespace std::chrono_literals;
using relay_sim::Fault;
using test::ScopedEnv;

constexpr const char* kKey101 = "sk-demo-0000000000000000000000000000a101";
constexpr const char* kKey107 = "sk-demo-00000000000000000000000000000107";

const std::vector<std::string> kWanted = {"gpt-6.1-sol", "gpt-6-sol", "gpt-5.6-terra"};

std::string entries(std::size_t n, std::string_view entry) {
    std::string out = "{\"data\":[";
    for (std::size_t i = 0; i < n; ++i) {
        if (i) out += ',';
        out += entry;
    }
    return out + "]}";
}

TEST(ModelList, ReadsBothFormsAndNothingElse) {
    using Listed = std::optional<std::vector<bool>>;
    const std::vector<std::string> wanted = {"a", "b", "c"};
    struct Case {
        const char* name;
        std::string body;
        Listed listed;
    } cases[] = {
        {"OpenAI's form", R"({"object":"list","data":[{"id":"a","object":"model"},{"id":"x"}]})",
         std::vector<bool>{true, false, false}},
        {"Anthropic's form", R"({"data":[{"type":"model","id":"c"}],"has_more":false,"first_id":"c"})",
         std::vector<bool>{false, false, true}},
        {"in the relay's envelope", R"({"code":0,"data":[{"id":"b"}]})", std::vector<bool>{false, true, false}},
        {"an empty list", R"({"data":[]})", std::vector<bool>{false, false, false}},
        {"not JSON", "<html>502</html>", std::nullopt},
        {"a bare array", R"([{"id":"a"}])", std::nullopt},
        {"no data", R"({"models":[{"id":"a"}]})", std::nullopt},
        {"data not an array", R"({"data":{"id":"a"}})", std::nullopt},
        {"entries not objects", R"({"data":["a","b"]})", std::nullopt},
        {"an entry without an id", R"({"data":[{"id":"a"},{"name":"b"}]})", std::nullopt},
        {"an id that is no text", R"({"data":[{"id":7}]})", std::nullopt},
        {"an id named twice", R"({"data":[{"id":"x","id":"a"}]})", std::nullopt},
        {"only the first page", R"({"data":[{"id":"a"}],"has_more":true})", std::nullopt},
        {"more entries than models exist", entries(kMaxModels + 1, R"({"id":"a"})"), std::nullopt},
        {"nested deep", R"({"data":[{"id":"a","x":)" + std::string(40, '[') + std::string(40, ']') + "}]}",
         std::nullopt},
        {"over the bound", entries(kMaxListBytes / 10, R"({"id":"a"})"), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(read_list(c.body, wanted), c.listed) << c.name;
    // Right at the bound on entries, still a list.
    EXPECT_EQ(read_list(entries(kMaxModels, R"({"id":"b"})"), wanted), (std::vector<bool>{false, true, false}));
}

TEST(ModelList, KeysThatCannotGoIntoAHeader) {
    EXPECT_TRUE(sendable_key(kKey101));
    for (const std::string& key : std::vector<std::string>{"", "sk key", "sk-\r\nx-evil: 1", "sk-\x7f", "sk-\xe5\xaf\x86", std::string(4097, 'k')})
        EXPECT_FALSE(sendable_key(key)) << key.substr(0, 20);
}

class ModelListCall : public test::RelayTest {
protected:
    Answer ask_with(Form form, const Credentials& keys, const core::Settings* s = nullptr) {
        HttpClient client(s ? *s : settings());
        return ask(client, s ? *s : settings(), form, keys, kWanted);
    }
    // A port on 127.0.0.1 where nothing listens.
    static int closed_port() {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        ::close(fd);
        return ntohs(a.sin_port);
    }
    void SetUp() override {
        test::RelayTest::SetUp();
        for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
            ::unsetenv(name);
    }
};

TEST_F(ModelListCall, AsksAsEachClientSendsItsKey) {
    struct Case {
        const char* name;
        Form form;
        Credentials keys;
        const char* path;
        const char* query;
        std::optional<std::string> authorization, api_key, version;
        std::vector<bool> listed;
    } cases[] = {
        {"Codex", Form::openai, {kKey101, std::nullopt}, "/models", "", std::string("Bearer ") + kKey101,
         std::nullopt, std::nullopt, {true, true, false}},
        {"Claude Code, ANTHROPIC_AUTH_TOKEN", Form::anthropic, {kKey107, std::nullopt}, "/v1/models", "limit=1000",
         std::string("Bearer ") + kKey107, std::nullopt, "2023-06-01", {false, false, false}},
        {"Claude Code, ANTHROPIC_API_KEY", Form::anthropic, {std::nullopt, kKey107}, "/v1/models", "limit=1000",
         std::nullopt, kKey107, "2023-06-01", {false, false, false}},
        {"Claude Code, both", Form::anthropic, {"sk-not-a-key", kKey107}, "/v1/models", "limit=1000",
         "Bearer sk-not-a-key", kKey107, "2023-06-01", {false, false, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        relay().clear_requests();
        const Answer a = ask_with(c.form, c.keys);
        EXPECT_EQ(a.outcome, kOk);
        EXPECT_EQ(a.status, 200);
        ASSERT_TRUE(a.latency_ms);
        EXPECT_GE(*a.latency_ms, 0);
        EXPECT_EQ(a.listed, c.listed);
        const auto seen = relay().requests();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].method, "GET");
        EXPECT_EQ(seen[0].path, c.path);
        EXPECT_EQ(seen[0].raw_query, c.query);
        EXPECT_TRUE(seen[0].header("authorization") == c.authorization);
        EXPECT_TRUE(seen[0].header("x-api-key") == c.api_key);
        EXPECT_EQ(seen[0].header("anthropic-version"), c.version);
    }
}

TEST_F(ModelListCall, AKeyWithALineBreakIsNeverSent) {
    const Answer a = ask_with(Form::anthropic, {std::nullopt, std::string(kKey107) + "\r\nx-forwarded-for: 1"});
    EXPECT_EQ(a.outcome, kUnreachable);
    EXPECT_TRUE(relay().requests().empty());
}

TEST_F(ModelListCall, EachAnswerIsAnOutcome) {
    auto status = [](int code, std::string body = "{}") {
        Fault f;
        f.status = code;
        f.body = std::move(body);
        return f;
    };
    Fault html;
    html.not_json = true;  // nginx's 502 page
    struct Case {
        const char* name;
        Fault fault;
        std::string_view outcome;
        std::optional<std::int64_t> status;
    } cases[] = {
        {"401", status(401), kKeyRefused, 401},
        {"403", status(403), kKeyRefused, 403},
        {"402", status(402), kNoBalance, 402},
        {"429", status(429), kRateLimited, 429},
        {"404", status(404, "<h1>Not Found</h1>"), kNoModelList, 404},
        {"405", status(405), kNoModelList, 405},
        {"502 page", html, kUnreachable, 502},
        {"200, not a list", status(200, "<html></html>"), kNoModelList, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        relay().set_fault("GET /models", c.fault);
        const Answer a = ask_with(Form::openai, {kKey101, std::nullopt});
        EXPECT_EQ(a.outcome, c.outcome);
        EXPECT_EQ(a.status, c.status);
        EXPECT_TRUE(a.listed.empty());
    }
    relay().clear_faults();

    // The reference relay's own answers, from its data.
    relay().edit([](relay_sim::json& state) { state["keys"][0]["models_status"] = 429; });
    EXPECT_EQ(ask_with(Form::anthropic, {std::nullopt, kKey101}).outcome, kRateLimited);
    for (const char* disabled : {"sk-demo-0000000000000000000000000000c103", "sk-demo-0000000000000000000000000000d104",
                                 "sk-no-such-key"})
        EXPECT_EQ(ask_with(Form::openai, {disabled, std::nullopt}).outcome, kKeyRefused) << disabled;
    EXPECT_EQ(ask_with(Form::openai, {"sk-demo-0000000000000000000000000000e105", std::nullopt}).outcome, kNoBalance);
    relay().edit([](relay_sim::json& state) { state["groups"][2].erase("models"); });
    EXPECT_EQ(ask_with(Form::anthropic, {kKey107, std::nullopt}).outcome, kNoModelList);
}

TEST_F(ModelListCall, TooMuchOrTooLateEndsTheCall) {
    Fault large;
    large.status = 200;
    large.body = entries((std::size_t{50} << 20) / 12, R"({"id":"gpt"})");
    Fault endless;
    endless.endless_body = std::uint64_t{400} << 20;
    for (const auto& f : {large, endless}) {
        relay().set_fault("GET /models", f);
        const Answer a = ask_with(Form::openai, {kKey101, std::nullopt});
        EXPECT_EQ(a.outcome, kNoModelList);
        EXPECT_FALSE(a.status);
    }

    // A relay that takes the request and says nothing: 10 seconds, although
    // the relay client's own stall limit is a minute.
    Fault stall;
    stall.stall = true;
    relay().set_fault("GET /models", stall);
    core::Settings patient = settings();
    patient.stall_limit = 60s;
    const auto start = std::chrono::steady_clock::now();
    const Answer a = ask_with(Form::openai, {kKey101, std::nullopt}, &patient);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(a.outcome, kUnreachable);
    EXPECT_GE(took, kTimeLimit - 500ms);
    EXPECT_LT(took, kTimeLimit + 5s);
}

TEST_F(ModelListCall, AnUnreachableRelayNamesTheProxyItWasAskedThrough) {
    const int dead = closed_port();
    {
        ScopedEnv proxy("https_proxy", "http://someone:secret@127.0.0.1:" + std::to_string(dead) + "/");
        const Answer a = ask_with(Form::openai, {kKey101, std::nullopt});
        EXPECT_EQ(a.outcome, kUnreachable);
        EXPECT_EQ(a.proxy, "127.0.0.1:" + std::to_string(dead));
        EXPECT_TRUE(relay().requests().empty());
        // A relay that no_proxy sends direct is reached without it.
        ScopedEnv bypass("no_proxy", "localhost, 127.0.0.0/8");
        EXPECT_EQ(ask_with(Form::openai, {kKey101, std::nullopt}).outcome, kOk);
    }
    relay().stop();
    const Answer direct = ask_with(Form::openai, {kKey101, std::nullopt});
    EXPECT_EQ(direct.outcome, kUnreachable);
    EXPECT_FALSE(direct.status);
    EXPECT_FALSE(direct.proxy);
}

TEST(ModelListProxy, NamedAsTheRelayClientChoosesIt) {
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
        ::unsetenv(name);
    struct Case {
        const char* variable;
        const char* value;
        const char* no_proxy;
        const char* url;
        std::optional<std::string> named;
    } cases[] = {
        {"HTTPS_PROXY", "proxy.corp:3128", nullptr, "https://relay.test/models", "proxy.corp:3128"},
        {"all_proxy", "socks5://u:p@[::1]:1080", nullptr, "https://relay.test/models", "[::1]:1080"},
        {"https_proxy", "http://proxy:8080", "*", "https://relay.test/models", std::nullopt},
        {"https_proxy", "http://proxy:8080", ".test", "https://api.relay.test/models", std::nullopt},
        {"https_proxy", "http://proxy:8080", "RELAY.test", "https://relay.test:8443/models", std::nullopt},
        {"https_proxy", "http://proxy:8080", "elay.test", "https://relay.test/models", "proxy:8080"},
        {"https_proxy", "http://proxy:8080", "10.0.0.0/8", "https://10.2.3.4/models", std::nullopt},
        {"https_proxy", "http://proxy:8080", "10.0.0.0/8", "https://11.2.3.4/models", "proxy:8080"},
        {"https_proxy", "http://proxy:8080", "::1", "https://[::1]:8443/models", std::nullopt},
    };
    for (const auto& c : cases) {
        ScopedEnv proxy(c.variable, c.value);
        ScopedEnv bypass("no_proxy", c.no_proxy ? std::optional<std::string>(c.no_proxy) : std::nullopt);
        EXPECT_EQ(proxy_for(c.url, 1s), c.named) << c.variable << " " << (c.no_proxy ? c.no_proxy : "") << " " << c.url;
    }
}

}  // namespace
}  // namespace tandrel::test::models_test

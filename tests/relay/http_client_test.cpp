// The relay client against the reference relay over real HTTPS: the envelope
// rules, payload decoding, the form of requests, and transport failures.
// Secrets never reach the test log: values that hold a password, token or key
// are compared with EXPECT_TRUE so a failure does not print them.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "relay/http.hpp"
#include "relay/support/relay_fixture.hpp"
#include "relay/support/scripted_peer.hpp"

namespace tandrel::test::http_client_test {
namespace {

using namespace relay;

using relay_sim::Fault;
using test::kDemoEmail;
using test::kDemoPassword;

// Shown when no complete answer head arrives: nobody listens, TLS is refused or stalls, the peer
// hangs up, the head is too large, or time runs out first. These four texts are compared exactly,
// so rewording one in the client fails the tests that expect it.
constexpr const char* kConnect = "无法连接到中转站，请检查网络后重试。";
// Differs from kConnect by how far the exchange got: the head had arrived and the body then
// failed, because it was cut short or ran past max_answer.
constexpr const char* kRead = "无法读取中转站响应。";
// The answer arrived whole, but its body is not JSON or does not have the shape of the requested
// type.
constexpr const char* kUnrecognised = "中转站返回了无法识别的数据。";
// Stands in when the relay reports a failure without a usable message: missing, blank or not a
// string.
constexpr const char* kFailed = "中转站请求失败。";

// The path is relative to the API root, so "/keys" is logged by the relay as "/api/v1/keys". An
// empty token means that no Authorization header is sent. Query and body start empty, and tests
// that need a query fill it in afterwards.
Request get(std::string path, std::string token = "") { return Request{"GET", std::move(path), std::move(token), {}, {}}; }

// Both helpers work on GET /auth/me whatever type is being decoded: the scripted body decides the
// shape, the endpoint does not. They are public because the free function expect_decoding calls
// them from outside the class.
class RelayClientTest : public test::RelayTest {
public:
    // The next answer of GET /auth/me is exactly this.
    void answer(int status, std::string body) {
        Fault f;
        f.status = status;
        f.body = std::move(body);
        relay().set_fault("GET /auth/me", f);
    }

    template <class T>
    core::Result<T> fetch(HttpClient& client) {
        // This token was not issued by the relay. That does no harm here, since the answer set
        // beforehand replaces what the endpoint would have said about it.
        return request_json<T>(client, get("/auth/me", "test-token"));
    }
};

// ---- the envelope --------------------------------------------------------

struct EnvelopeCase {
    const char* name;
    int status;
    std::string body;
    // The kinds of expectation need no flag: an Account in the row selects the first alternative,
    // and a text, also a const char* such as kFailed, converts to the string.
    std::variant<Account, std::string> expected;  // the account, or the message
};

// Pins the order in which an answer is judged. The body must parse as JSON, so the 502 page is
// unrecognised although its status is an error. An error status then wins over code 0, and a
// non-zero code fails even with status 200. What is left is decoded from "data", or from the whole
// object when "data" is absent.
TEST_F(RelayClientTest, EnvelopeRules) {
    const Account alice{"alice@example.com", 12.5};
    const std::string account = R"({"email":"alice@example.com","balance":12.5})";
    // A code counts only when written as an integer that fits a signed 64-bit value.
    // 9223372036854775807 is therefore a failure code, while 9223372036854775808, 1.5 and 3.0 are
    // ignored and the object around them is decoded as the account. With "0" as text the same
    // happens, but that object has no email at its top level, so the result is kUnrecognised. A
    // null "data" does not fall back to the whole object.
    const std::vector<EnvelopeCase> cases = {
        {"401 with a service message", 401, R"({"code":401,"message":"token expired"})", "token expired"},
        {"502 with an HTML page", 502, "<html><body><h1>502 Bad Gateway</h1></body></html>", kUnrecognised},
        {"code 3, blank message", 200, R"({"code":3,"message":"   "})", kFailed},
        {"code 3, message of ideographic spaces", 200, "{\"code\":3,\"message\":\"\u3000\u3000\"}", kFailed},
        {"code 3, no message", 200, R"({"code":3})", kFailed},
        {"code 3, message not a string", 200, R"({"code":3,"message":42})", kFailed},
        {"negative code", 200, R"({"code":-1,"message":"维护中"})", "维护中"},
        {"code 0 with message and data", 200, R"({"code":0,"message":"ok","data":)" + account + "}", alice},
        {"code 0, data null", 200, R"({"code":0,"data":null})", kUnrecognised},
        {"code 0, no data: the whole object", 200, R"({"code":0,"email":"alice@example.com","balance":12.5})",
         alice},
        {"code as a string does not count", 200, R"({"code":"0","data":)" + account + "}", kUnrecognised},
        {"code above 2^63-1 does not count", 200,
         R"({"code":9223372036854775808,"message":"x","email":"alice@example.com","balance":12.5})", alice},
        {"code 2^63-1 counts", 200, R"({"code":9223372036854775807,"message":"过载"})", "过载"},
        {"fractional code does not count", 200,
         R"({"code":1.5,"message":"x","email":"alice@example.com","balance":12.5})", alice},
        {"code written as 3.0 does not count", 200,
         R"({"code":3.0,"message":"x","email":"alice@example.com","balance":12.5})", alice},
        {"bare payload", 200, account, alice},
        {"status 400 is tested before code 0", 400, R"({"code":0,"message":"参数错误","data":)" + account + "}",
         "参数错误"},
        {"status 500 without code", 500, R"({"message":"内部错误"})", "内部错误"},
        {"status 500 with a bare array", 500, "[1,2]", kFailed},
        {"message keeps its surrounding spaces", 403, R"({"code":403,"message":"  余额不足  "})", "  余额不足  "},
        {"empty body", 200, "", kUnrecognised},
        {"not JSON", 200, "ok", kUnrecognised},
        {"trailing garbage", 200, account + "x", kUnrecognised},
        {"envelope naming data twice", 200, R"({"code":0,"data":)" + account + R"(,"data":)" + account + "}",
         kUnrecognised},
    };
    HttpClient client(settings());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        answer(c.status, c.body);
        const core::Result<Account> got = fetch<Account>(client);
        // The ASSERTs below return from the test body, so the first row with the wrong kind of
        // outcome also ends the rows after it; the EXPECTs let the table go on.
        if (const auto* want = std::get_if<Account>(&c.expected)) {
            ASSERT_TRUE(got.has_value()) << got.error();
            EXPECT_EQ(got->email, want->email);
            // Exact comparison of doubles is fine here, as 12.5 has an exact binary form.
            EXPECT_EQ(got->balance, want->balance);
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error(), std::get<std::string>(c.expected));
        }
    }
}

TEST_F(RelayClientTest, BareArrayDecodesAsGroupList) {
    // The second group carries an extra member "x" and is the one checked below, so the test also
    // shows that unknown members inside list elements are skipped.
    answer(200, R"([{"id":1,"name":"A","platform":"openai"},{"id":2,"name":"B","platform":"anthropic","x":[]}])");
    HttpClient client(settings());
    const auto groups = fetch<std::vector<AvailableGroup>>(client);
    ASSERT_TRUE(groups.has_value()) << groups.error();
    ASSERT_EQ(groups->size(), 2u);
    EXPECT_EQ((*groups)[1].id, 2);
    EXPECT_EQ((*groups)[1].name, "B");
    EXPECT_EQ((*groups)[1].platform, "anthropic");
}

// ---- payload decoding ----------------------------------------------------

struct DecodeCase {
    const char* name;
    // Pasted in as raw text, which lets a row hold what a JSON writer would not normally produce,
    // such as a member named twice or 1.0 where an integer belongs.
    std::string body;  // the "data" of a code-0 envelope
    bool decodes;
};

// Runs one table against one payload type T. A row that decodes is checked for success only, not
// for its values; a row that does not must end in kUnrecognised, so a bad payload is not mistaken
// for a transport failure or a refusal by the relay. A failed ASSERT leaves just this helper, and
// the calling test goes on with its next table.
template <class T>
void expect_decoding(RelayClientTest& t, HttpClient& client, const std::vector<DecodeCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        t.answer(200, R"({"code":0,"data":)" + c.body + "}");
        const core::Result<T> got = t.fetch<T>(client);
        if (c.decodes) {
            EXPECT_TRUE(got.has_value()) << got.error();
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error(), kUnrecognised);
        }
    }
}

TEST_F(RelayClientTest, DecodesApiKeyWithItsDefaults) {
    HttpClient client(settings());
    // Only the required members are present. The absent group and expiry must stay empty
    // optionals, distinct from 0 or an empty text, while the absent quotas become 0.
    answer(200, R"({"code":0,"data":{"id":7,"key":"sk-k","name":"Nurelo","status":"active"}})");
    const auto minimal = fetch<ApiKey>(client);
    ASSERT_TRUE(minimal.has_value()) << minimal.error();
    EXPECT_EQ(minimal->id, 7);
    EXPECT_EQ(minimal->name, "Nurelo");
    EXPECT_EQ(minimal->status, "active");
    EXPECT_FALSE(minimal->group_id.has_value());
    EXPECT_FALSE(minimal->expires_at.has_value());
    EXPECT_EQ(minimal->quota, 0);
    EXPECT_EQ(minimal->quota_used, 0);

    // Every optional member is set, with values at the edges: a negative id, the largest signed
    // 64-bit group id, an integer where a double is stored, and a time with an offset that must
    // come back as the same text, not converted to UTC.
    answer(200, R"({"code":0,"data":{"id":-3,"key":"sk-k","name":"n","group_id":9223372036854775807,)"
                R"("status":"disabled","expires_at":"2030-01-01T00:00:00+08:00","quota":10,"quota_used":2.5,)"
                R"("created_at":"2025-01-01T00:00:00Z","extra":{"nested":[1,{"a":null}]}}})");
    const auto full = fetch<ApiKey>(client);
    ASSERT_TRUE(full.has_value()) << full.error();
    EXPECT_EQ(full->id, -3);
    // An empty optional compares unequal to a value, so this also fails when the member was
    // dropped.
    EXPECT_EQ(full->group_id, INT64_MAX);
    EXPECT_EQ(full->expires_at, "2030-01-01T00:00:00+08:00");
    EXPECT_EQ(full->quota, 10.0);
    EXPECT_EQ(full->quota_used, 2.5);
}

TEST_F(RelayClientTest, RejectsMalformedRecords) {
    // The required members apart from id, so a row that adds to them differs from a good record in
    // a single place. Rows about a missing or mistyped name or status spell the record out
    // instead.
    const std::string key_rest = R"("key":"sk-k","name":"n","status":"active")";
    HttpClient client(settings());
    // Absent and null are not the same for the quotas: leaving quota out gives 0, but null is
    // rejected, whereas group_id and expires_at accept null. A repeated name fails the record even
    // when the member is unknown, yet a repeat deeper inside an ignored member passes, because the
    // content of such a member is not checked for it.
    expect_decoding<ApiKey>(*this, client,
                            {
                                {"unknown members ignored", R"({"id":1,)" + key_rest + R"(,"user_id":3,"tags":["a"]})",
                                 true},
                                {"group_id and expires_at null", R"({"id":1,)" + key_rest +
                                                                     R"(,"group_id":null,"expires_at":null})",
                                 true},
                                {"quota null", R"({"id":1,)" + key_rest + R"(,"quota":null})", false},
                                {"quota_used null", R"({"id":1,)" + key_rest + R"(,"quota_used":null})", false},
                                {"quota as text", R"({"id":1,)" + key_rest + R"(,"quota":"10"})", false},
                                {"missing name", R"({"id":1,"key":"sk-k","status":"active"})", false},
                                {"status not a string", R"({"id":1,"key":"k","name":"n","status":1})", false},
                                {"id as a fraction", R"({"id":1.0,)" + key_rest + "}", false},
                                {"id above 2^63-1", R"({"id":9223372036854775808,)" + key_rest + "}", false},
                                {"group_id as text", R"({"id":1,)" + key_rest + R"(,"group_id":"7"})", false},
                                {"expires_at as a number", R"({"id":1,)" + key_rest + R"(,"expires_at":0})", false},
                                {"member named twice", R"({"id":1,"id":2,)" + key_rest + "}", false},
                                {"unknown member named twice", R"({"id":1,)" + key_rest + R"(,"x":1,"x":1})", false},
                                {"repeat inside an ignored member", R"({"id":1,)" + key_rest +
                                                                        R"(,"x":{"a":1,"a":2}})",
                                 true},
                                {"not an object", "[]", false},
                            });
    // The page count is an unsigned 64-bit integer: 18446744073709551615, which is 2^64-1, is
    // accepted, while -1 and 1.0 are not. The last row shows that one bad key rejects the whole
    // page instead of being left out of it.
    expect_decoding<KeyPage>(*this, client,
                             {
                                 {"empty page", R"({"items":[],"pages":0,"total":0})", true},
                                 {"largest page count", R"({"items":[],"pages":18446744073709551615})", true},
                                 {"negative page count", R"({"items":[],"pages":-1})", false},
                                 {"page count as a fraction", R"({"items":[],"pages":1.0})", false},
                                 {"missing items", R"({"pages":1})", false},
                                 {"one key with a null quota", R"({"items":[{"id":1,)" + key_rest +
                                                                    R"(},{"id":2,)" + key_rest +
                                                                    R"(,"quota":null}],"pages":1})",
                                  false},
                             });
    // Unlike ids and page counts, the balance takes any JSON number, so 5 and -0.25e1 (that is,
    // -2.5) both decode. A number inside quotes does not.
    expect_decoding<Account>(*this, client,
                             {
                                 {"integer balance", R"({"email":"a","balance":5})", true},
                                 {"negative fractional balance", R"({"email":"a","balance":-0.25e1})", true},
                                 {"balance as text", R"({"email":"a","balance":"5"})", false},
                                 {"missing email", R"({"balance":5})", false},
                                 {"email null", R"({"email":null,"balance":5})", false},
                                 {"email named twice", R"({"email":"a","email":"b","balance":5})", false},
                             });
    expect_decoding<LoginResponse>(*this, client,
                                   {
                                       {"token", R"({"access_token":"t","token_type":"Bearer"})", true},
                                       {"missing token", R"({"token":"t"})", false},
                                   });
    // An empty list is a valid answer, but one malformed group spoils the list, and a single
    // object is not taken as a list of one.
    expect_decoding<std::vector<AvailableGroup>>(
        *this, client,
        {
            {"empty list", "[]", true},
            {"group without platform", R"([{"id":1,"name":"A"}])", false},
            {"group id as text", R"([{"id":"1","name":"A","platform":"openai"}])", false},
            {"an object, not a list", R"({"id":1,"name":"A","platform":"openai"})", false},
        });
}

// ---- the form of requests ------------------------------------------------

TEST_F(RelayClientTest, SendsQueryInOrderAndFormEncoded) {
    HttpClient client(settings());
    const std::string token = relay().issue_token(kDemoEmail);
    Request r = get("/keys", token);
    // The order matters: the relay's log keeps the raw query text, and it is compared as a whole
    // below.
    r.query = {{"page", "1"}, {"page_size", "100"}, {"group_id", "7"}};
    ASSERT_TRUE(request_json<KeyPage>(client, r).has_value());
    // Each character here needs its own treatment: the space becomes +, so a literal + must become
    // %2B to stay distinct; & and = would otherwise split the pair; é is sent as its two UTF-8
    // bytes, %C3%A9. Only the form of this request matters, so its result is dropped.
    r.query = {{"q", "a b&c=d/é+"}, {"page", "1"}};
    (void)request_json<KeyPage>(client, r);

    const auto log = relay().requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].method, "GET");
    EXPECT_EQ(log[0].path, "/api/v1/keys");
    EXPECT_EQ(log[0].raw_query, "page=1&page_size=100&group_id=7");
    EXPECT_EQ(log[1].raw_query, "q=a+b%26c%3Dd%2F%C3%A9%2B&page=1");
    EXPECT_TRUE(log[1].body.empty());
}

TEST_F(RelayClientTest, SignInCarriesACompactBodyAndNoAuthorization) {
    HttpClient client(settings());
    // Kept in a variable so that the bytes the relay received can be compared with the ones handed
    // to the client, which must pass them on unchanged.
    const std::string body = to_body(LoginRequest{kDemoEmail, kDemoPassword});
    EXPECT_TRUE(body == std::string(R"({"email":")") + kDemoEmail + R"(","password":")" + kDemoPassword + "\"}");
    const auto login = request_json<LoginResponse>(client, Request{"POST", "/auth/login", "", {}, body});
    ASSERT_TRUE(login.has_value()) << login.error();

    const auto log = relay().requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].method, "POST");
    EXPECT_EQ(log[0].path, "/api/v1/auth/login");
    EXPECT_TRUE(log[0].body == body);
    // The lookup gives an optional, so a missing header fails this comparison too.
    EXPECT_EQ(log[0].header("Content-Type"), "application/json");
    EXPECT_FALSE(log[0].header("Authorization").has_value());
    // Only what the HTTP client sends by itself, and the body's type.
    for (const auto& [name, value] : log[0].headers)
        EXPECT_TRUE((std::set<std::string>{"host", "accept", "content-type", "content-length"}.contains(name)))
            << name;
}

TEST_F(RelayClientTest, BearerTokenOnlyWithAToken) {
    HttpClient client(settings());
    const std::string token = relay().issue_token(kDemoEmail);
    ASSERT_TRUE(request_json<Account>(client, get("/auth/me", token)).has_value());
    // The request without a token is still sent and refused by the relay, not stopped in the
    // client, which is why the log below has two entries.
    const auto anonymous = request_json<Account>(client, get("/auth/me"));
    ASSERT_FALSE(anonymous.has_value());
    EXPECT_EQ(anonymous.error(), "登录已过期，请重新登录。");

    const auto log = relay().requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_TRUE(log[0].header("Authorization") == "Bearer " + token) << "the Authorization header differs";
    EXPECT_FALSE(log[1].header("Authorization").has_value());
    // A GET without a body must not announce a body type.
    EXPECT_FALSE(log[0].header("Content-Type").has_value());
}

TEST_F(RelayClientTest, CreateKeyBodyKeepsMemberOrder) {
    // Compared as text, not as parsed JSON, because member order and the absence of whitespace are
    // part of what is checked.
    EXPECT_EQ(to_body(CreateKeyRequest{"Nurelo", 7}), R"({"name":"Nurelo","group_id":7})");
    EXPECT_EQ(to_body(LoginRequest{" a\"b ", "中文"}), R"({"email":" a\"b ","password":"中文"})");
}

TEST_F(RelayClientTest, OneClientReusesItsConnectionAndAnotherDoesNot) {
    const std::string token = relay().issue_token(kDemoEmail);
    {
        // The inner scope ends this client before the next one starts. If connections were kept
        // outside the client, the second one could pick up the old connection and the last port
        // comparison would fail.
        HttpClient first(settings());
        ASSERT_TRUE(request_json<Account>(first, get("/auth/me", token)).has_value());
        ASSERT_TRUE(request_json<Account>(first, get("/auth/me", token)).has_value());
    }
    HttpClient second(settings());
    ASSERT_TRUE(request_json<Account>(second, get("/auth/me", token)).has_value());
    const auto log = relay().requests();
    ASSERT_EQ(log.size(), 3u);
    // The port on the client's side identifies the TCP connection: equal ports mean the connection
    // was reused, different ones that a new one was opened.
    EXPECT_EQ(log[0].remote_port, log[1].remote_port);
    EXPECT_NE(log[1].remote_port, log[2].remote_port);
}

// ---- the relay's endpoints, end to end ----------------------------------

TEST_F(RelayClientTest, SpeaksTheRelayEndpoints) {
    HttpClient client(settings());
    // The refused sign-in comes first and on the same client, so the successful one after it also
    // shows that a refusal leaves the client usable.
    const auto wrong = request_json<LoginResponse>(
        client, Request{"POST", "/auth/login", "", {}, to_body(LoginRequest{kDemoEmail, "wrong"})});
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error(), "邮箱或密码错误。");

    const auto login = request_json<LoginResponse>(
        client, Request{"POST", "/auth/login", "", {}, to_body(LoginRequest{kDemoEmail, kDemoPassword})});
    ASSERT_TRUE(login.has_value()) << login.error();
    const std::string token = login->access_token;

    const auto me = request_json<Account>(client, get("/auth/me", token));
    ASSERT_TRUE(me.has_value()) << me.error();
    EXPECT_EQ(me->email, kDemoEmail);
    // 128.45 has no exact binary form. The comparison holds only if the number is written and read
    // back to the same nearest double on its way through JSON.
    EXPECT_EQ(me->balance, 128.45);

    const auto groups = request_json<std::vector<AvailableGroup>>(client, get("/groups/available", token));
    ASSERT_TRUE(groups.has_value()) << groups.error();
    // A set, because several groups may share a platform and their order does not matter here.
    std::set<std::string> platforms;
    for (const auto& g : *groups) platforms.insert(g.platform);
    EXPECT_EQ(platforms, (std::set<std::string>{"openai", "anthropic"}));

    Request page = get("/keys", token);
    // Two per page over the six keys of group 1 gives 6 / 2 = 3 pages. This runs before the
    // creation below, which in any case adds its key to group 2 and so leaves this count alone.
    page.query = {{"page", "1"}, {"page_size", "2"}, {"group_id", "1"}};
    const auto first = request_json<KeyPage>(client, page);
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_EQ(first->items.size(), 2u);
    EXPECT_EQ(first->pages, 3u);  // six keys of group 1 belong to the demo account
    EXPECT_EQ(first->items[0].name, "Nurelo");

    const auto created = request_json<ApiKey>(
        client, Request{"POST", "/keys", token, {}, to_body(CreateKeyRequest{"Nurelo", 2})});
    ASSERT_TRUE(created.has_value()) << created.error();
    EXPECT_EQ(created->name, "Nurelo");
    EXPECT_EQ(created->group_id, 2);
    EXPECT_EQ(created->status, "active");
    // The key's text is not known beforehand, so only its length is checked here; reading it back
    // by id then confirms the value.
    EXPECT_GT(created->key.size(), 8u);

    const auto again = request_json<ApiKey>(client, get("/keys/" + std::to_string(created->id), token));
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_TRUE(again->key == created->key) << "the created key reads back differently";

    // Asking for a key of another account is answered as if the key did not exist, not as a matter
    // of permission.
    const auto missing = request_json<ApiKey>(client, get("/keys/201", token));  // the other account's key
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "密钥不存在。");
}

// ---- transport -----------------------------------------------------------

TEST_F(RelayClientTest, TransportFailures) {
    struct Case {
        const char* name;
        Fault fault;
        const char* expected;
    };
    // Three ways to spoil an answer, each a stage later than the one before: no head at all, a
    // head with half a body, and a complete body that is not JSON. The expected messages follow
    // these stages.
    Fault closed, cut, html;
    closed.close_before_answer = true;
    // The head arrives whole, then the connection ends halfway through the
    // body: curl reports the short body, after the head.
    cut.cut_body = true;
    html.not_json = true;
    const std::vector<Case> cases = {
        {"connection closed before the answer", closed, kConnect},
        {"body cut off", cut, kRead},
        {"HTML error page", html, kUnrecognised},
    };
    const std::string token = relay().issue_token(kDemoEmail);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        relay().set_fault("GET /auth/me", c.fault);
        // A new client for each case, so that a connection broken by the previous fault plays no
        // part in the next.
        HttpClient client(settings());
        const auto got = request_json<Account>(client, get("/auth/me", token));
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), c.expected);
    }
}

// libcurl would quietly send the request again on a fresh connection when a
// reused one closes unanswered; a created key must not be created twice.
TEST_F(RelayClientTest, ADroppedReusedConnectionIsNotRetried) {
    const std::string token = relay().issue_token(kDemoEmail);
    HttpClient client(settings());
    // Opens the connection that the POST then reuses. Without this request the POST would start on
    // a fresh connection, and the situation under test would not arise.
    ASSERT_TRUE(request_json<Account>(client, get("/auth/me", token)).has_value());
    Fault once;
    once.close_before_answer = true;
    // The fault is used up by the first POST. If the client quietly sent it again, the second
    // attempt would succeed and a key would exist, so both the error and the request count below
    // would give it away.
    once.times = 1;
    relay().set_fault("POST /keys", once);
    const auto created =
        request_json<ApiKey>(client, Request{"POST", "/keys", token, {}, to_body(CreateKeyRequest{"Nurelo", 2})});
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error(), kConnect);
    // The GET and the one dropped POST: the relay logs a request even when it hangs up without
    // answering, so a resend would make this 3.
    EXPECT_EQ(relay().requests().size(), 2u);
    // The client stays usable for the command's next request.
    EXPECT_TRUE(request_json<Account>(client, get("/auth/me", token)).has_value());
}

// Nor is a request sent again when the kept connection is dropped before
// any answer to a GET: nothing is retried.
TEST_F(RelayClientTest, NoRequestIsSentTwice) {
    const std::string token = relay().issue_token(kDemoEmail);
    HttpClient client(settings());
    ASSERT_TRUE(request_json<Account>(client, get("/auth/me", token)).has_value());
    Fault once;
    once.close_before_answer = true;
    // As with the POST, only the first attempt is dropped, so a hidden retry would return groups
    // instead of the error.
    once.times = 1;
    relay().set_fault("GET /groups/available", once);
    const auto groups = request_json<std::vector<AvailableGroup>>(client, get("/groups/available", token));
    ASSERT_FALSE(groups.has_value());
    EXPECT_EQ(groups.error(), kConnect);
    EXPECT_EQ(relay().requests().size(), 2u);
    EXPECT_TRUE(request_json<Account>(client, get("/auth/me", token)).has_value());
}

// Peers that break the rules of HTTPS or of the relay's API, each reached by
// a client of its own; none of them is the relay, which hears nothing.
TEST_F(RelayClientTest, PeersThatBreakTheRulesEndWithTheirMessages) {
    using test::ScriptedPeer;
    // A valid answer without an account in it. A client that wrongly accepted the certificate
    // would end in kUnrecognised, not kConnect, so the message tells the two apart.
    const std::string small = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}";
    // The filler is 2^20 = 1048576 bytes. The body after it is fine, so kConnect shows that the
    // exchange ended over the head and did not reach decoding.
    const std::string big_header =
        "HTTP/1.1 200 OK\r\nX-Filler: " + std::string(std::size_t{1} << 20, 'h') + "\r\nContent-Length: 2\r\n\r\n{}";
    // Points at the real relay, so following it would leave an entry in the relay's log, which the
    // end of the test requires to be empty. Not followed, the 302 is an ordinary answer with an
    // empty body, hence kUnrecognised.
    const std::string redirect =
        "HTTP/1.1 302 Found\r\nLocation: " + settings().relay_base_url() + "/auth/me\r\nContent-Length: 0\r\n\r\n";
    struct Case {
        const char* name;
        ScriptedPeer::Part part;
        std::string answer;
        std::string address;
        const char* expected;
        bool heard;  // the request reached the peer
    };
    const std::vector<Case> cases = {
        {"a TLS handshake that stalls", ScriptedPeer::Part::silent, "", "127.0.0.1", kConnect, false},
        {"a header of a megabyte", ScriptedPeer::Part::tls_answer, big_header, "127.0.0.1", kConnect, true},
        // The relay CA's certificate names 127.0.0.1 and localhost only.
        {"a certificate for another name", ScriptedPeer::Part::tls_answer, small, "127.0.0.2", kConnect, false},
        {"a redirect to the relay, not followed", ScriptedPeer::Part::tls_answer, redirect, "127.0.0.1", kUnrecognised,
         true},
    };
    core::Settings quick = settings();
    // Applies to each peer, but matters for the silent one, which would otherwise hold the test
    // for the full default limit.
    quick.stall_limit = std::chrono::milliseconds(500);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer peer(c.part, c.answer, &relay(), c.address);
        core::Settings s = quick;
        s.relay_origin = "https://" + c.address + ":" + std::to_string(peer.port());
        HttpClient client(s);
        const auto start = std::chrono::steady_clock::now();
        const auto got = request_json<Account>(client, get("/auth/me", "token"));
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), c.expected);
        // Exactly one connection, so the client did not try again after the failure.
        EXPECT_EQ(peer.connections(), 1);
        EXPECT_EQ(peer.heads().size(), c.heard ? 1u : 0u);
        if (c.part == ScriptedPeer::Part::silent) {
            // A lower bound shows that the client waited out the stall limit and did not fail at
            // once for some other reason.
            EXPECT_GE(std::chrono::steady_clock::now() - start, quick.stall_limit);
        }
    }
    EXPECT_TRUE(relay().requests().empty());
}

// An exchange of a command's own (another address of the relay's origin,
// headers of its own, tighter bounds) goes through the same client.
TEST_F(RelayClientTest, AnExchangeOfItsOwnTakesItsHeadersAndBounds) {
    HttpClient client(settings());
    // send takes a full URL, unlike request_json, which takes a path below this base.
    const std::string url = settings().relay_base_url() + "/auth/me";
    // Starts from the client's own limits, so each variant below changes a single bound and keeps
    // the rest.
    core::os::HttpsLimits limits = client.limits();
    limits.total = std::chrono::milliseconds(10000);
    const auto answer = client.send({.method = "GET", .url = url, .headers = {{"Authorization", "Bearer key"}, {"X-Check", "1"}}, .body = {}},
                                    limits);
    ASSERT_TRUE(answer.has_value()) << answer.error();
    // The made-up key is refused, yet send returns the 401 as an answer and not as an error: the
    // envelope rules belong to request_json, and a caller of send judges the status itself.
    EXPECT_EQ(answer->status, 401);
    ASSERT_EQ(relay().requests().size(), 1u);
    EXPECT_EQ(relay().requests()[0].header("X-Check"), "1");
    EXPECT_TRUE(relay().requests()[0].header("Authorization") == "Bearer key");

    Fault slow;
    slow.delay = std::chrono::milliseconds(3000);
    relay().set_fault("GET /auth/me", slow);
    core::os::HttpsLimits brief = limits;
    // The relay would answer after 3000 ms, and the client gives up after 300. The upper bound of
    // 2500 ms lies between them: it leaves room for a slow machine but still fails if the client
    // waited for the answer.
    brief.total = std::chrono::milliseconds(300);
    const auto start = std::chrono::steady_clock::now();
    const auto late = client.send({.method = "GET", .url = url, .headers = {}, .body = {}}, brief);
    ASSERT_FALSE(late.has_value());
    // Out of time before the answer's head: the relay did not answer.
    EXPECT_EQ(late.error(), kConnect);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));

    // Removes the delay, so that the next failure can come only from the size limit.
    relay().clear_faults();
    core::os::HttpsLimits small = limits;
    // Eight bytes is less than even a bare {"code":401}, which has 12. The head has arrived by the
    // time the limit is hit, so the message is kRead.
    small.max_answer = 8;
    const auto large = client.send({.method = "GET", .url = url, .headers = {}, .body = {}}, small);
    ASSERT_FALSE(large.has_value());
    EXPECT_EQ(large.error(), kRead);
}

TEST_F(RelayClientTest, ServiceFaultsReplaceCodeAndMessage) {
    const std::string token = relay().issue_token(kDemoEmail);
    Fault refused;
    refused.code = 1007;
    refused.message = "  额度不足，请充值。 ";
    refused.delay = std::chrono::milliseconds(300);  // no time-out cuts a slow answer short
    // Lets the first matching request through untouched: the first call below succeeds, and the
    // second gets the code and message. The spaces around the message must survive.
    refused.skip = 1;
    relay().set_fault("GET /groups/available", refused);
    HttpClient client(settings());
    EXPECT_TRUE(request_json<std::vector<AvailableGroup>>(client, get("/groups/available", token)).has_value());
    const auto got = request_json<std::vector<AvailableGroup>>(client, get("/groups/available", token));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), "  额度不足，请充值。 ");
}

TEST_F(RelayClientTest, NothingListening) {
    // Taken while the relay still runs, so the client aims at a port that was in use a moment ago
    // and is now closed.
    core::Settings gone = settings();
    relay().stop();
    HttpClient client(gone);
    const auto got = request_json<Account>(client, get("/auth/me"));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), kConnect);
}

TEST_F(RelayClientTest, TrustsOnlyBuiltInRootsAndTheDeveloperCa) {
    const std::string token = relay().issue_token(kDemoEmail);
    test::TestRelay stranger;  // its own CA

    core::Settings no_extra = settings();
    // Leaves the built-in roots alone, which do not include the CA made for this relay.
    no_extra.extra_ca_file.clear();
    core::Settings other_ca = settings();
    other_ca.extra_ca_file = stranger.ca_file().string();
    core::Settings missing_ca = settings();
    // A CA file that cannot be read shows up as a failed request, with the same message as an
    // untrusted certificate.
    missing_ca.extra_ca_file = "/nonexistent/ca.pem";

    for (const core::Settings* s : {&no_extra, &other_ca, &missing_ca}) {
        HttpClient client(*s);
        const auto got = request_json<Account>(client, get("/auth/me", token));
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), kConnect);
    }
    // The counterpart to the refusals: same relay, same token, right CA. Its success shows that
    // trust alone made the others fail.
    HttpClient trusted(settings());
    EXPECT_TRUE(request_json<Account>(trusted, get("/auth/me", token)).has_value());
    EXPECT_EQ(relay().requests().size(), 1u);  // the refused ones never got past TLS
}

TEST_F(RelayClientTest, PlainHttpOriginIsRefused) {
    core::Settings plain = settings();
    // The relay does listen on this port, so the failure is not for want of a listener; only the
    // scheme differs from the usual origin.
    plain.relay_origin = "http://127.0.0.1:" + std::to_string(relay().port());
    HttpClient client(plain);
    const auto got = request_json<Account>(client, get("/auth/me"));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), kConnect);
    EXPECT_TRUE(relay().requests().empty());
}

// ---- TLS secrets ----------------------------------------------------------------

// One request in a process of its own, started by the test below: libcurl
// opens SSLKEYLOGFILE once, when it is first used in a process.
TEST(TlsKeyLogChild, OneRequest) {
    const char* mode = std::getenv("TANDREL_KEY_LOG_CHILD");
    // In an ordinary run of the suite the variable is unset and the test steps aside; the parent
    // test sets it to "on" or "off".
    if (!mode) GTEST_SKIP() << "started by TlsKeyLog.WrittenOnlyWhenTheBuildAllows";
    // The child is a separate process and cannot use the parent's objects, so it brings up a relay
    // of its own. A failed check here reaches the parent through the exit status.
    test::TestRelay relay;
    core::Settings s = relay.settings();
    s.tls_key_log = std::string_view(mode) == "on";
    HttpClient client(s);
    EXPECT_TRUE(request_json<Account>(client, get("/auth/me", relay.sim().issue_token(kDemoEmail))));
}

TEST(TlsKeyLog, WrittenOnlyWhenTheBuildAllows) {
    // Release builds have tls_key_log off; developer builds on.
    EXPECT_EQ(core::Settings::from_build().tls_key_log, NURELO_DEV_OVERRIDES != 0);
    // The process id keeps test processes running at the same time from sharing one log.
    const auto log = std::filesystem::temp_directory_path() / ("keylog-" + std::to_string(getpid()));
    // The "on" row also gives the "off" row its meaning: it shows that the child makes a TLS
    // connection whose secrets would be logged if allowed.
    for (auto [mode, written] : {std::pair{"off", false}, std::pair{"on", true}}) {
        SCOPED_TRACE(mode);
        // Lines left from an earlier row or run would otherwise be counted as written by this
        // child.
        std::filesystem::remove(log);
        std::vector<std::string> env_text;
        for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
        env_text.push_back("SSLKEYLOGFILE=" + log.string());
        env_text.push_back(std::string("TANDREL_KEY_LOG_CHILD=") + mode);
        // The pointers are taken only once env_text is complete. A later push_back could move the
        // strings and leave these pointers dangling. Both vectors must outlive the spawn call.
        std::vector<char*> envp;
        for (auto& e : env_text) envp.push_back(e.data());
        // posix_spawn finds the end of the environment by this null pointer, as it does for argv.
        envp.push_back(nullptr);
        // Runs this same test binary again. The filter selects only the child test, so the parent
        // test does not start itself over and over.
        std::string exe = "/proc/self/exe", filter = "--gtest_filter=TlsKeyLogChild.OneRequest";
        char* argv[] = {exe.data(), filter.data(), nullptr};
        pid_t pid = 0;
        ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()), 0);
        int status = 0;
        // The log is read only after the child has ended, when nothing more can be added to it.
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // The exit code has a meaning only after a normal exit, so a child killed by a signal
        // fails the first half.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        // If the child wrote no file, the stream fails to open and the text stays empty, which is
        // what the "off" row expects.
        std::ifstream in(log);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Key log entries begin with labels such as CLIENT_RANDOM or, in TLS 1.3,
        // CLIENT_HANDSHAKE_TRAFFIC_SECRET, so the prefix matches whichever version was negotiated.
        // A failure prints only the size, as the text itself holds session secrets.
        EXPECT_EQ(text.find("CLIENT_") != std::string::npos, written) << text.size() << " bytes logged";
    }
    std::filesystem::remove(log);
}

}  // namespace
}  // namespace tandrel::test::http_client_test

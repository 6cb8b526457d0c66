// Key usability and previews (pure), and the key listing and resolution against
// the reference relay over HTTPS.
#include <gtest/gtest.h>

#include <functional>

#include "core/runtime.hpp"
#include "relay/http.hpp"
#include "relay/keys.hpp"
#include "relay/support/relay_fixture.hpp"
#include "support/memory_keychain.hpp"
#include "support/scripted_workspace.hpp"

namespace tandrel::test::keys_test {
namespace {

using namespace relay;

using relay_sim::json;

// ---- usability -----------------------------------------------------------------

Instant at(const char* text) {
    // A malformed literal in a test is recorded as a failure but does not stop the run. The caller
    // then works with a default Instant instead of reading an empty optional.
    auto t = parse_rfc3339(text);
    EXPECT_TRUE(t) << text;
    return t.value_or(Instant{});
}

// Baseline that passes every rule for group 7. The quota, spending and expiry fields keep their
// ApiKey defaults, and the "everything in order" row shows that those defaults count as usable.
ApiKey usable_key() {
    ApiKey k;
    k.id = 5;
    k.key = "sk-0123456789";
    k.name = "k";
    k.group_id = 7;
    k.status = "active";
    return k;
}

// Each row starts from the usable key and disturbs one rule, so an unexpected result points at
// that rule. Status must match "active" exactly, spending equal to a positive quota already blocks
// the key, and a quota of zero or less sets no limit. An expiry that is present must parse and lie
// strictly after now. Surrounding white space matters only when nothing else is left in the key.
TEST(KeyUsability, EveryRuleInTurn) {
    // A fixed clock makes the boundary rows exact: 20:00 at +08:00 is this same instant and counts
    // as expired, while 07:30 at -04:30 plus one nanosecond is just after it and still counts as
    // usable.
    const Instant now = at("2025-06-01T12:00:00Z");
    struct Case {
        const char* what;
        // Edits the key in place. Fields it leaves alone keep their baseline values.
        std::function<void(ApiKey&)> change;
        bool usable;
    } cases[] = {
        {"everything in order", [](ApiKey&) {}, true},
        {"status Active", [](ApiKey& k) { k.status = "Active"; }, false},
        {"status with a space", [](ApiKey& k) { k.status = "active "; }, false},
        {"status disabled", [](ApiKey& k) { k.status = "disabled"; }, false},
        {"quota used up", [](ApiKey& k) { k.quota = 10; k.quota_used = 10; }, false},
        {"quota over used", [](ApiKey& k) { k.quota = 10; k.quota_used = 12; }, false},
        {"quota just below use", [](ApiKey& k) { k.quota = 10; k.quota_used = 9.99; }, true},
        {"quota 0 is unlimited", [](ApiKey& k) { k.quota = 0; k.quota_used = 1e9; }, true},
        {"negative quota is unlimited", [](ApiKey& k) { k.quota = -1; k.quota_used = 5; }, true},
        {"expires now", [](ApiKey& k) { k.expires_at = "2025-06-01T12:00:00Z"; }, false},
        {"expires now, other offset", [](ApiKey& k) { k.expires_at = "2025-06-01T20:00:00+08:00"; }, false},
        {"expired a second ago", [](ApiKey& k) { k.expires_at = "2025-06-01T11:59:59Z"; }, false},
        {"expires a nanosecond later", [](ApiKey& k) { k.expires_at = "2025-06-01T12:00:00.000000001Z"; }, true},
        {"expires a nanosecond later, west",
         [](ApiKey& k) { k.expires_at = "2025-06-01T07:30:00.000000001-04:30"; }, true},
        {"expires in the year 9999", [](ApiKey& k) { k.expires_at = "9999-12-31T23:59:59Z"; }, true},
        {"lower-case t and z", [](ApiKey& k) { k.expires_at = "2099-01-01t00:00:00z"; }, true},
        {"expiry null", [](ApiKey& k) { k.expires_at.reset(); }, true},
        {"expiry not a date", [](ApiKey& k) { k.expires_at = "never"; }, false},
        {"expiry empty", [](ApiKey& k) { k.expires_at = ""; }, false},
        {"expiry without offset", [](ApiKey& k) { k.expires_at = "2099-01-01T00:00:00"; }, false},
        {"expiry with a space for T", [](ApiKey& k) { k.expires_at = "2099-01-01 00:00:00Z"; }, false},
        {"expiry on a day that does not exist", [](ApiKey& k) { k.expires_at = "2099-02-30T00:00:00Z"; }, false},
        {"expiry with a dot and no digits", [](ApiKey& k) { k.expires_at = "2099-01-01T00:00:00.Z"; }, false},
        {"expiry date only", [](ApiKey& k) { k.expires_at = "2099-01-01"; }, false},
        {"expiry with text after it", [](ApiKey& k) { k.expires_at = "2099-01-01T00:00:00Z "; }, false},
        {"id 0", [](ApiKey& k) { k.id = 0; }, false},
        {"id negative", [](ApiKey& k) { k.id = -5; }, false},
        {"group null", [](ApiKey& k) { k.group_id.reset(); }, false},
        {"another group", [](ApiKey& k) { k.group_id = 8; }, false},
        {"key empty", [](ApiKey& k) { k.key = ""; }, false},
        {"key only spaces", [](ApiKey& k) { k.key = "   "; }, false},
        {"key only tabs, newlines and ideographic spaces", [](ApiKey& k) { k.key = "\t\n\u3000"; }, false},
        {"key with spaces around", [](ApiKey& k) { k.key = "  sk  "; }, true},
    };
    for (const auto& c : cases) {
        // Built anew for each row, so one row's change cannot leak into the next.
        ApiKey key = usable_key();
        c.change(key);
        EXPECT_EQ(usable_for_group(key, 7, now), c.usable) << c.what;
    }
}

// Without a third argument the check uses the current time, so both dates lie centuries or decades
// away from any plausible run date and the outcome does not depend on when the test runs.
TEST(KeyUsability, UsesTheCurrentTimeByDefault) {
    ApiKey key = usable_key();
    key.expires_at = "2000-01-01T00:00:00Z";
    EXPECT_FALSE(usable_for_group(key, 7));
    key.expires_at = "2999-01-01T00:00:00+14:00";
    EXPECT_TRUE(usable_for_group(key, 7));
}

// An instant is whole seconds since 1970 in UTC plus a nanosecond part that counts forward, even
// before the epoch: half a second before 1970 is -1 s + 500000000 ns, not 0 s and a negative part.
// Digits past the ninth are cut off rather than rounded, so .1234567899 stays 123456789. Second 60
// gives the same value as the first second of the next day, 1483228800.
TEST(KeyUsability, InstantsAreExactToTheNanosecond) {
    struct Case {
        const char* text;
        Instant expected;
    } cases[] = {
        {"1970-01-01T00:00:00Z", {0, 0}},
        {"1970-01-01T08:00:00+08:00", {0, 0}},
        {"1969-12-31T23:59:59.5Z", {-1, 500000000}},
        {"2025-06-01T12:00:00.123456789Z", {1748779200, 123456789}},
        {"2025-06-01T12:00:00.1234567899Z", {1748779200, 123456789}},  // below a nanosecond
        {"2016-12-31T23:59:60Z", {1483228800, 0}},                       // leap second
        {"0000-01-01T00:00:00Z", {-62167219200, 0}},
    };
    for (const auto& c : cases) {
        auto t = parse_rfc3339(c.text);
        // Stops the test here because the next lines dereference the optional.
        ASSERT_TRUE(t) << c.text;
        EXPECT_EQ(t->seconds, c.expected.seconds) << c.text;
        EXPECT_EQ(t->nanos, c.expected.nanos) << c.text;
    }
}

// A key of eight code points or fewer shows nothing of itself, and a longer one shows its last
// four. The length is counted in code points, not bytes: the 24-byte key of eight characters stays
// fully masked. The mask is four dots whatever the key's length, so the preview does not reveal
// how long the key is.
TEST(KeyPreview, MasksAllButTheLastFourCodePoints) {
    struct Case {
        const char* key;
        const char* preview;
    } cases[] = {
        {"12345678", "••••"},
        {"123456789", "••••6789"},
        {"", "••••"},
        {"密钥一二三四五六", "••••"},           // 8 code points, 24 bytes
        {"密钥一二三四五六七", "••••四五六七"},  // 9 code points
        {" sk-abcd😀 ", "••••cd😀 "},           // not trimmed; one code point outside the BMP
    };
    for (const auto& c : cases) {
        ApiKey key = usable_key();
        key.key = c.key;
        // Id and name differ from the baseline's 5 and "k", so the checks below show that they
        // come from this key and pass through unchanged, including non-ASCII text.
        key.id = 9;
        key.name = "名字";
        const AvailableKey entry = available(key);
        EXPECT_EQ(entry.preview, c.preview) << c.key;
        EXPECT_EQ(entry.id, 9);
        EXPECT_EQ(entry.name, "名字");
    }
}

// ---- against the reference relay -------------------------------------------------

json key_json(std::int64_t id, std::int64_t user, std::int64_t group, const std::string& name,
              const std::string& status = "active") {
    // With quota 0 and no expiry, status alone decides whether such a key is usable in its own
    // group. Every key ends in the same digits, so all previews come out as "••••6789".
    return json{{"id", id},         {"user_id", user},    {"key", "sk-test-" + std::to_string(id) + "-0123456789"},
                {"name", name},     {"group_id", group},  {"status", status},
                {"expires_at", nullptr}, {"quota", 0}, {"quota_used", 0}};
}

json base_seed() {
    // Group 1 holds, in order, a lower-case "nurelo", a disabled "Nurelo" and two usable ones, so
    // a lookup by exact name has to pass over 11 and 12 and prefer 13 to 14. Group 2 has only the
    // lower-case name and a padded, mixed-case platform, group 3 has no "Nurelo", and group 7 has
    // no keys. Key 41 belongs to the second account. Tests address keys by position, where index 2
    // is key 13, so inserting a key earlier would redirect their edits.
    return json{
        {"accounts",
         json::array({json{{"id", 1}, {"email", "keys@example.com"}, {"password", "pw-1"}, {"balance", 5.5}},
                      json{{"id", 2}, {"email", "other@example.com"}, {"password", "pw-2"}, {"balance", 1}}})},
        {"groups", json::array({json{{"id", 1}, {"name", "OpenAI"}, {"platform", "openai"}},
                                json{{"id", 2}, {"name", "OpenAI 备用"}, {"platform", " OpenAI "}},
                                json{{"id", 3}, {"name", "Claude"}, {"platform", "anthropic"}},
                                json{{"id", 7}, {"name", "空分组"}, {"platform", "openai"}}})},
        {"keys", json::array({key_json(11, 1, 1, "nurelo"), key_json(12, 1, 1, "Nurelo", "disabled"),
                              key_json(13, 1, 1, "Nurelo"), key_json(14, 1, 1, "Nurelo"),
                              key_json(21, 1, 3, "Claude"), key_json(31, 1, 2, "nurelo"),
                              key_json(41, 2, 1, "Nurelo")})},
    };
}

class KeysRelay : public test::RelayTest {
protected:
    json seed() override { return base_seed(); }

    void SetUp() override {
        // GoogleTest calls only the most derived SetUp, so the base one has to be called
        // explicitly, and before the relay is used below.
        test::RelayTest::SetUp();
        // The session belongs to account 1, which is why key 41 of account 2 is answered as not
        // existing.
        token_ = relay().issue_token("keys@example.com");
    }

    // "METHOD /path?query" of every request since the last call, in order.
    std::vector<std::string> sent() {
        std::vector<std::string> out;
        for (const auto& r : relay().requests())
            out.push_back(r.method + " " + r.path + (r.raw_query.empty() ? "" : "?" + r.raw_query));
        // The log is empty afterwards, so a test that also wants headers or bodies must read
        // relay().requests() before calling this.
        relay().clear_requests();
        return out;
    }

    std::string token_;
};

TEST_F(KeysRelay, OnePageWhenThereAreNoPages) {
    HttpClient client(settings());
    auto keys = get_group_keys(client, token_, 7);  // a group without keys: "pages" is 0
    ASSERT_TRUE(keys) << keys.error();
    EXPECT_TRUE(keys->empty());
    // The page count is known only from the first answer, so one request goes out even for an
    // empty group, and zero pages means an empty list rather than an error. The raw query is
    // compared as text, so the order of its parameters matters too.
    EXPECT_EQ(sent(), std::vector<std::string>{"GET /api/v1/keys?page=1&page_size=100&group_id=7"});
}

// 250 keys at 100 a page take three requests. Every tenth key is disabled, which removes 25 and
// leaves 225. The last one kept is 1249, because 1250 is among the disabled.
TEST_F(KeysRelay, EveryPageInTurnKeepingOnlyUsableKeysInOrder) {
    relay().edit([](json& state) {
        state["keys"] = json::array();
        for (int i = 1; i <= 250; ++i)
            state["keys"].push_back(key_json(1000 + i, 1, 1, "k" + std::to_string(i), i % 10 == 0 ? "disabled" : "active"));
    });
    HttpClient client(settings());
    auto keys = get_group_keys(client, token_, 1);
    ASSERT_TRUE(keys) << keys.error();
    // Has to hold before front() and back() are read, since both are undefined on an empty vector.
    ASSERT_EQ(keys->size(), 225u);
    EXPECT_EQ(keys->front().id, 1001);
    EXPECT_EQ(keys->back().id, 1249);
    // Strictly rising ids rule out a page read twice as well as pages joined in the wrong order.
    for (std::size_t i = 1; i < keys->size(); ++i) ASSERT_LT((*keys)[i - 1].id, (*keys)[i].id);

    const auto requests = relay().requests();
    // Fatal on a mismatch, because the loop indexes requests 0 to 2.
    ASSERT_EQ(requests.size(), 3u);
    for (int page = 1; page <= 3; ++page) {
        const auto& r = requests[page - 1];
        EXPECT_EQ(r.method, "GET");
        EXPECT_EQ(r.path, "/api/v1/keys");
        const std::vector<std::pair<std::string, std::string>> query{
            {"page", std::to_string(page)}, {"page_size", "100"}, {"group_id", "1"}};
        EXPECT_EQ(r.query, query);
        // Comparing inside EXPECT_TRUE means a failure prints the expression and the page number,
        // whereas EXPECT_EQ would print the token itself.
        EXPECT_TRUE(r.header("Authorization") == "Bearer " + token_) << "bearer token on page " << page;
    }
}

// The 150 added keys bring group 1 past 100, so a second page is needed. When that page fails, the
// keys already read from the first are not returned, and the caller gets the relay's own message.
TEST_F(KeysRelay, AFailingPageFailsTheWholeListing) {
    relay().edit([](json& state) {
        for (int i = 1; i <= 150; ++i) state["keys"].push_back(key_json(2000 + i, 1, 1, "k"));
    });
    relay_sim::Fault busy;
    busy.status = 503;
    busy.message = "服务繁忙，请稍后再试。";
    // Lets the first matching request through, so the fault strikes page 2.
    busy.skip = 1;
    relay().set_fault("GET /keys", busy);
    HttpClient client(settings());
    auto keys = get_group_keys(client, token_, 1);
    ASSERT_FALSE(keys);
    EXPECT_EQ(keys.error(), "服务繁忙，请稍后再试。");
    // Exactly two requests: the failed page is not tried again.
    EXPECT_EQ(relay().requests().size(), 2u);
}

TEST_F(KeysRelay, OneMalformedKeySpoilsItsPage) {
    // Key 13 gets a null quota. Unlike the expiry, a quota may not be null, and the sound keys 11
    // and 14 on the same page are lost with it.
    relay().edit([](json& state) { state["keys"][2]["quota"] = nullptr; });
    HttpClient client(settings());
    auto keys = get_group_keys(client, token_, 1);
    ASSERT_FALSE(keys);
    EXPECT_EQ(keys.error(), "中转站返回了无法识别的数据。");
}

// ---- resolve_group_key ------------------------------------------------------------

struct ResolveCase {
    const char* what;
    std::string_view platform;
    std::int64_t group;
    // Absent means find a key by name or create one. Any value, 0 included, is a choice by the
    // user and gets validated.
    std::optional<std::int64_t> key_id;
    // Left empty when the seed already fits the case. The loop tests for that, since calling an
    // empty std::function throws.
    std::function<void(relay_sim::Relay&)> arrange;
    // Either the key chosen and whether it was created, or the message.
    std::optional<std::int64_t> chosen;  // 0: a new key
    // Null when the case should succeed. Otherwise it is the exact error text, and the chosen id
    // is not read.
    const char* message;
    // Paths without their query. The list also shows how far the resolution got before it stopped.
    std::vector<std::string> requests;  // "METHOD /path" in order
};

// The rows follow the order of the checks: a group id of 0 fails without a request, then the group
// must be listed with a matching platform, then a chosen key id must be valid, and only then are
// keys read or created. Group 99 with key 0 reports the group, which proves that the group check
// comes first.
const std::vector<ResolveCase>& resolve_cases() {
    static const std::vector<ResolveCase> cases = {
        {"group 0", kPlatformOpenAI, 0, std::nullopt, {}, std::nullopt, "请选择有效的密钥分组。", {}},
        {"group checked before key: unknown group, key 0", kPlatformOpenAI, 99, 0, {}, std::nullopt,
         "所选分组不可用或不支持当前客户端，请重新加载分组。", {"GET /api/v1/groups/available"}},
        {"group of another platform", kPlatformOpenAI, 3, std::nullopt, {}, std::nullopt,
         "所选分组不可用或不支持当前客户端，请重新加载分组。", {"GET /api/v1/groups/available"}},
        {"key 0", kPlatformOpenAI, 1, 0, {}, std::nullopt, "请选择有效的 API 密钥。", {"GET /api/v1/groups/available"}},
        {"first usable exact Nurelo", kPlatformOpenAI, 1, std::nullopt, {}, 13, nullptr,
         {"GET /api/v1/groups/available", "GET /api/v1/keys"}},
        {"platform trimmed and case-folded; case-different name not taken, a key is created", kPlatformOpenAI, 2,
         std::nullopt, {}, 0, nullptr, {"GET /api/v1/groups/available", "GET /api/v1/keys", "POST /api/v1/keys"}},
        {"anthropic group without a Nurelo key gets one", kPlatformAnthropic, 3, std::nullopt, {}, 0, nullptr,
         {"GET /api/v1/groups/available", "GET /api/v1/keys", "POST /api/v1/keys"}},
        {"chosen key", kPlatformOpenAI, 1, 14, {}, 14, nullptr,
         {"GET /api/v1/groups/available", "GET /api/v1/keys/14"}},
        {"chosen key of another group", kPlatformOpenAI, 1, 21, {}, std::nullopt,
         "所选密钥不属于当前分组或已不可用，请重新加载密钥。",
         {"GET /api/v1/groups/available", "GET /api/v1/keys/21"}},
        {"chosen key not usable", kPlatformOpenAI, 1, 12, {}, std::nullopt,
         "所选密钥不属于当前分组或已不可用，请重新加载密钥。",
         {"GET /api/v1/groups/available", "GET /api/v1/keys/12"}},
        {"chosen key answered under another id", kPlatformOpenAI, 1, 14,
         [](relay_sim::Relay& r) {
             relay_sim::Fault f;
             // Key 13 is itself usable in group 1, so only its id, which is not the 14 asked for,
             // can cause the refusal.
             f.body = json{{"code", 0}, {"data", key_json(13, 1, 1, "Nurelo")}}.dump();
             // Faults are matched by method and route pattern without the /api/v1 prefix, so this
             // one covers any key id.
             r.set_fault("GET /keys/{id}", f);
         },
         std::nullopt, "所选密钥不属于当前分组或已不可用，请重新加载密钥。",
         {"GET /api/v1/groups/available", "GET /api/v1/keys/14"}},
        {"chosen key of another account", kPlatformOpenAI, 1, 41, {}, std::nullopt, "密钥不存在。",
         {"GET /api/v1/groups/available", "GET /api/v1/keys/41"}},
        {"created key not usable", kPlatformAnthropic, 3, std::nullopt,
         [](relay_sim::Relay& r) {
             relay_sim::Fault f;
             // Name and group are right but the status is not "active": a newly created key goes
             // through the usability check as well, even though the relay reported success.
             f.body = json{{"code", 0}, {"data", key_json(99, 1, 3, "Nurelo", "pending")}}.dump();
             r.set_fault("POST /keys", f);
         },
         std::nullopt, "新建密钥不可用，请重新加载密钥后重试。",
         {"GET /api/v1/groups/available", "GET /api/v1/keys", "POST /api/v1/keys"}},
        {"groups request rejected", kPlatformOpenAI, 1, std::nullopt,
         [](relay_sim::Relay& r) {
             relay_sim::Fault f;
             f.status = 401;
             f.code = 401;
             f.message = "登录已过期，请重新登录。";
             r.set_fault("GET /groups/available", f);
         },
         std::nullopt, "登录已过期，请重新登录。", {"GET /api/v1/groups/available"}},
        {"creation rejected", kPlatformOpenAI, 2, std::nullopt,
         [](relay_sim::Relay& r) {
             relay_sim::Fault f;
             f.status = 400;
             f.message = "密钥数量已达上限。";
             // Group 2 has no exact "Nurelo", so the lookup falls through to creation, and the
             // relay's refusal reaches the caller word for word.
             r.set_fault("POST /keys", f);
         },
         std::nullopt, "密钥数量已达上限。",
         {"GET /api/v1/groups/available", "GET /api/v1/keys", "POST /api/v1/keys"}},
    };
    return cases;
}

TEST_F(KeysRelay, ResolveGroupKeyChecksInOrder) {
    for (const auto& c : resolve_cases()) {
        SCOPED_TRACE(c.what);
        // All cases share one relay, so faults and requests of the previous case are dropped
        // first. This has to come before arrange, or the case's own fault would be wiped.
        relay().clear_faults();
        relay().clear_requests();
        if (c.arrange) c.arrange(relay());
        const auto keys_before = relay().state()["keys"].size();

        HttpClient client(settings());
        auto resolved = resolve_group_key(client, token_, c.platform, c.group, c.key_id);

        // Unlike sent(), this leaves the log in place, because the body of the last request is
        // still examined below.
        std::vector<std::string> requests;
        for (const auto& r : relay().requests()) requests.push_back(r.method + " " + r.path);
        EXPECT_EQ(requests, c.requests);

        if (c.message) {
            // A fatal check ends the whole test, so cases after a failing one do not run.
            ASSERT_FALSE(resolved);
            EXPECT_EQ(resolved.error(), c.message);
            continue;
        }
        ASSERT_TRUE(resolved) << resolved.error();
        // The relay picks the id of a new key, so the table marks creation with 0 instead of
        // naming one. The dereference relies on every row without a message having a chosen value.
        if (*c.chosen == 0) {
            EXPECT_TRUE(resolved->key_created);
            EXPECT_EQ(resolved->key.name, "Nurelo");
            EXPECT_EQ(resolved->key.group_id, c.group);
            EXPECT_EQ(relay().state()["keys"].size(), keys_before + 1);
            // The body is compared byte for byte, so the member order and the absence of spaces
            // count. For group 2 it is {"name":"Nurelo","group_id":2}.
            EXPECT_EQ(relay().requests().back().body, R"({"name":"Nurelo","group_id":)" + std::to_string(c.group) + "}");
            // Created just now; remove it again so the next case sees the seed.
            relay().edit([](json& state) { state["keys"].erase(state["keys"].size() - 1); });
        } else {
            EXPECT_FALSE(resolved->key_created);
            EXPECT_EQ(resolved->key.id, *c.chosen);
        }
    }
}

// ---- the group and key commands -------------------------------------------------

class KeyCommands : public KeysRelay {
protected:
    // Put together for each call from the fixture's members. The session is not part of it: it
    // lives in state_, which is passed separately and carries over between calls.
    core::Services services() { return core::Services{settings(), runtime_, keychain_, desktop_}; }

    core::Runtime runtime_{1, 1};
    // Starts without a token, so a test that needs a session has to store one first.
    core::AppState state_;
    test::MemoryKeychain keychain_;
    test::EmptyDesktop desktop_;
};

TEST_F(KeyCommands, NeedASession) {
    auto groups = list_available_groups(services(), state_);
    ASSERT_FALSE(groups);
    EXPECT_EQ(groups.error(), "请先登录。");
    auto keys = list_group_keys(services(), state_, {.group_id = 1});
    ASSERT_FALSE(keys);
    EXPECT_EQ(keys.error(), "请先登录。");

    state_.mark_broken();
    EXPECT_EQ(list_available_groups(services(), state_).error(), "应用会话不可用。");
    EXPECT_EQ(list_group_keys(services(), state_, {.group_id = 1}).error(), "应用会话不可用。");
    EXPECT_TRUE(relay().requests().empty());
}

TEST_F(KeyCommands, GroupIdIsCheckedBeforeTheSession) {
    for (std::int64_t group : {0, -1}) {
        auto keys = list_group_keys(services(), state_, {.group_id = group});
        ASSERT_FALSE(keys);
        EXPECT_EQ(keys.error(), "请选择有效的密钥分组。");
    }
    EXPECT_TRUE(relay().requests().empty());
}

TEST_F(KeyCommands, ListTheGroupsAsServedAndTheUsableKeysAsPreviews) {
    ASSERT_TRUE(state_.store_token(token_));
    auto groups = list_available_groups(services(), state_);
    ASSERT_TRUE(groups) << groups.error();
    ASSERT_EQ(groups->size(), 4u);
    EXPECT_EQ(ordered_json(*groups).dump(),
              R"([{"id":1,"name":"OpenAI","platform":"openai"},{"id":2,"name":"OpenAI 备用","platform":" OpenAI "},)"
              R"({"id":3,"name":"Claude","platform":"anthropic"},{"id":7,"name":"空分组","platform":"openai"}])");

    // Each key's limit, spending and expiry come with it, as the relay has them.
    relay().edit([](json& state) {
        auto& key13 = state["keys"][2];
        key13["quota"] = 50;
        key13["quota_used"] = 8.25;
        key13["expires_at"] = "2099-12-31T23:59:59+08:00";
    });
    auto keys = list_group_keys(services(), state_, {.group_id = 1});
    ASSERT_TRUE(keys) << keys.error();
    EXPECT_EQ(ordered_json(*keys).dump(),
              R"([{"id":11,"name":"nurelo","preview":"••••6789","quota":0.0,"quota_used":0.0,"expires_at":null},)"
              R"({"id":13,"name":"Nurelo","preview":"••••6789","quota":50.0,"quota_used":8.25,)"
              R"("expires_at":"2099-12-31T23:59:59+08:00"},)"
              R"({"id":14,"name":"Nurelo","preview":"••••6789","quota":0.0,"quota_used":0.0,"expires_at":null}])");
}

}  // namespace
}  // namespace tandrel::test::keys_test

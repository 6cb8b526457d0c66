// The core's words for money and keys, held to the page's: the table the
// page's tests read too (tests/fixtures/key-lines.json), and the panel's
// lines and warnings built from them.
#include <gtest/gtest.h>

#include <time.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>

#include "app/figures.hpp"
#include "app/key_line.hpp"
#include "app/warnings.hpp"
#include "support/temporary_home.hpp"

namespace tandrel::test::figures_test {
using namespace tandrel::app;
namespace {

using json = nlohmann::json;

// The path starts at the source directory, so the working directory does not matter. A missing
// file makes the parse throw, which fails the test instead of passing it over no cases.
json shared_cases() {
    std::ifstream in(NURELO_SOURCE_DIR "/tests/fixtures/key-lines.json");
    return json::parse(in);
}

// A figure as the table writes it: a number, or the text of one JSON cannot carry.
double figure(const json& value) {
    if (value.is_number()) return value.get<double>();
    const std::string text = value.get<std::string>();
    // Has to come before the last line, where a leading '-' means negative infinity: "-0" would
    // end up there.
    if (text == "-0") return -0.0;
    if (text == "NaN") return std::numeric_limits<double>::quiet_NaN();
    // Any other text counts as an infinity and only its first character is looked at, so a
    // misspelt figure in the table is not noticed here.
    return text.starts_with('-') ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
}

// Dereferenced unchecked, so the text must be valid RFC 3339.
relay::Instant at(const std::string& text) { return *relay::parse_rfc3339(text); }

// The table's time zone for one test.
class InZone {
public:
    // The member is set before the body runs, so tzset() reads the new TZ and local dates follow
    // it.
    explicit InZone(const std::string& zone) : tz_("TZ", zone) { tzset(); }
    ~InZone() { tzset(); }

private:
    test::ScopedEnv tz_;
};

TEST(SharedWords, MoneyAsThePageWritesIt) {
    const json cases = shared_cases();
    // Each row is a pair: the figure, then the text expected for it.
    for (const auto& row : cases["money"])
        EXPECT_EQ(format_money(figure(row[0])), row[1].get<std::string>()) << row[0].dump();
}

TEST(SharedWords, KeyLinesAsThePageWritesThem) {
    const json cases = shared_cases();
    InZone zone(cases["timeZone"].get<std::string>());
    for (const auto& c : cases["keyLines"]) {
        // A null expiry in the table stands for a key that has none.
        const auto expiry = c["expires_at"].is_null() ? std::nullopt : std::optional(c["expires_at"].get<std::string>());
        const KeyLine line = key_line(figure(c["quota"]), figure(c["quota_used"]), expiry, at(c["now"]));
        EXPECT_EQ(line.text, c["text"].get<std::string>()) << c["case"];
        EXPECT_EQ(line.warning, c["warning"].get<bool>()) << c["case"];
    }
}

// A fixed moment keeps the expiry cases independent of the clock on the wall.
const relay::Instant kNow = at("2027-03-01T12:00:00Z");

// The preview is given twice, in the listed key and beside it, because the copy beside it is the
// one left when the key is gone, as in lost().
ClientFigures codex_key(double quota, double used, std::optional<std::string> expires = std::nullopt,
                        bool usable = true) {
    relay::ListedKey key{101, "Nurelo", "••••a101", quota, used, std::move(expires)};
    return ClientFigures{ClientKey{"openai", key, usable}, "••••a101"};
}

ClientFigures lost(std::string platform, std::string preview) {
    return ClientFigures{ClientKey{std::move(platform), std::nullopt, false}, std::move(preview)};
}

TEST(PanelLines, BalanceAndEachClientInThePagesWords) {
    InZone zone("Asia/Shanghai");
    EXPECT_EQ(balance_line(1234.5), "余额 US$1,234.50");
    // The day depends on the zone: this instant is still 31 December at +08:00, but would be 1
    // January 2100 one hour further east.
    EXPECT_EQ(client_line(codex_key(50, 8.2, "2099-12-31T23:59:59+08:00"), kNow),
              "ChatGPT ••••a101：已用 US$8.20 / 额度 US$50.00 · 2099-12-31 到期");
    // A quota of 0 means no limit, so the line leaves out the 1.25 used.
    const relay::ListedKey claude{107, "Claude Code", "••••0107", 0, 1.25, std::nullopt};
    EXPECT_EQ(client_line(ClientFigures{ClientKey{"anthropic", claude, true}, "••••0107"}, kNow),
              "Claude Code ••••0107：额度不限");
    // Being unusable wins over the unlimited quota.
    EXPECT_EQ(client_line(ClientFigures{ClientKey{"anthropic", claude, false}, "••••0107"}, kNow),
              "Claude Code ••••0107：密钥已不可用");
    // With no listed key the line takes its preview from ClientFigures and reads the same as for a
    // key that is listed but unusable.
    EXPECT_EQ(client_line(lost("anthropic", "••••0107"), kNow), "Claude Code ••••0107：密钥已不可用");
}

Figures with_balance(double balance, std::vector<ClientFigures> keys = {}) {
    return Figures{relay::Account{"demo@nurelo.example", balance}, std::move(keys), kNow.seconds};
}

std::vector<std::string> ids(const std::vector<Alert>& alerts) {
    std::vector<std::string> out;
    for (const auto& a : alerts) out.push_back(a.id);
    return out;
}

using Ids = std::vector<std::string>;

TEST(Warnings, EachConditionOnceAsItStartsAndAgainOnlyAfterItEnded) {
    Warnings w;
    EXPECT_EQ(ids(w.update(with_balance(10), kNow, false)), Ids{});
    const auto low = w.update(with_balance(4.99), kNow, false);
    ASSERT_EQ(ids(low), Ids{"balance-low"});
    EXPECT_EQ(low[0].title, "Nurelo 余额不足");
    EXPECT_EQ(low[0].body, "账户余额为 US$4.99，已低于 US$5.00，请及时充值。");
    EXPECT_EQ(ids(w.update(with_balance(3), kNow, false)), Ids{});   // still low: nothing new
    // The limit itself is not low: 4.99 starts the condition and exactly 5 ends it, which is why 2
    // alerts again.
    EXPECT_EQ(ids(w.update(with_balance(5), kNow, false)), Ids{});   // ended
    EXPECT_EQ(ids(w.update(with_balance(2), kNow, false)), Ids{"balance-low"});
}

TEST(Warnings, AConditionTheUserSawBeginIsNotAlertedLater) {
    Warnings w;
    // A quiet update returns no alert but still records the condition, so the same balance is old
    // news in the next call.
    EXPECT_EQ(ids(w.update(with_balance(3), kNow, /*quiet=*/true)), Ids{});
    EXPECT_EQ(ids(w.update(with_balance(3), kNow, false)), Ids{});
}

TEST(Warnings, AKeyNearlySpentExpiringOrUnusableOnceEach) {
    InZone zone("Asia/Shanghai");
    Warnings w;
    EXPECT_EQ(ids(w.update(with_balance(100, {codex_key(50, 8.2)}), kNow, false)), Ids{});

    // 50 less 45.01 leaves 4.99, just under the 5.00 that is 10% of the quota.
    const auto spent = w.update(with_balance(100, {codex_key(50, 45.01)}), kNow, false);
    ASSERT_EQ(ids(spent), Ids{"key-low-openai"});
    EXPECT_EQ(spent[0].body, "ChatGPT 使用的密钥 ••••a101 已用 US$45.01 / 额度 US$50.00，剩余不足 10%。");
    EXPECT_EQ(ids(w.update(with_balance(100, {codex_key(50, 46)}), kNow, false)), Ids{});

    // Three and a half days after kNow. The quota is still nearly spent, but that condition began
    // earlier, so only the expiry is reported.
    const auto expiring = w.update(with_balance(100, {codex_key(50, 46, "2027-03-05T00:00:00Z")}), kNow, false);
    ASSERT_EQ(ids(expiring), Ids{"key-expiring-openai"});
    EXPECT_EQ(expiring[0].body, "ChatGPT 使用的密钥 ••••a101 将于 2027-03-05 到期。");

    const auto gone = w.update(with_balance(100, {lost("openai", "••••a101")}), kNow, false);
    ASSERT_EQ(ids(gone), Ids{"key-unusable-openai"});
    EXPECT_EQ(gone[0].body, "ChatGPT 使用的密钥 ••••a101 已不可用，请打开 Nurelo 重新配置。");
    EXPECT_EQ(ids(w.update(with_balance(100, {lost("openai", "••••a101")}), kNow, false)), Ids{});
}

TEST(Warnings, AnotherKeyOfTheSameClientIsAConditionOfItsOwn) {
    Warnings w;
    EXPECT_EQ(ids(w.update(with_balance(100, {codex_key(10, 9.5)}), kNow, false)), Ids{"key-low-openai"});
    // Same client and same figures as before, 0.5 left of 10; only the key differs. The alert's id
    // is the same too, so a condition cannot be told apart by that id alone.
    ClientFigures other = codex_key(10, 9.5);
    other.key.key->id = 102;
    other.preview = other.key.key->preview = "••••b102";
    EXPECT_EQ(ids(w.update(with_balance(100, {other}), kNow, false)), Ids{"key-low-openai"});
}

TEST(Warnings, AnExpiredKeyIsUnusableNotExpiring) {
    Warnings w;
    // The expiry lies a month before kNow, and the quota of 0 rules out a low-quota alert, leaving
    // one condition to report.
    EXPECT_EQ(ids(w.update(with_balance(100, {codex_key(0, 0, "2027-02-01T00:00:00Z", false)}), kNow, false)),
              Ids{"key-unusable-openai"});
}

TEST(Warnings, SignedOutEveryConditionEnds) {
    Warnings w;
    EXPECT_EQ(ids(w.update(with_balance(1), kNow, false)), Ids{"balance-low"});
    // Without the reset the second update would find the low balance already known and return
    // nothing.
    w.reset();
    EXPECT_EQ(ids(w.update(with_balance(1), kNow, false)), Ids{"balance-low"});
}

}  // namespace
}  // namespace tandrel::test::figures_test

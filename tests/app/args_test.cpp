/*
 * Checks how Args reads typed values out of a command's JSON arguments and how decode_args fills a
 * whole struct from them. The tests parse a JSON text, pair it with a command name and compare the
 * value or the refusal. A required accessor refuses a missing member, while an optional one
 * answers nullopt for it. The refusal texts name both the command and the argument, so they are
 * mostly compared word for word.
 */
#include "app/args.hpp"

#include "clients/client_action.hpp"

#include <gtest/gtest.h>

namespace tandrel::test::args_test {
namespace {

using namespace app;

using json = nlohmann::json;

// `value` is read only where `ok` is true; the 0 in the refused rows is filler.
struct IntCase {
    const char* args;
    bool ok;
    std::int64_t value;
};

// The JSON parser sorts numbers by how they are written: 12.0 and 1e2 become floating-point and
// are refused although their values are whole. 9223372036854775808 is INT64_MAX plus one and still
// parses as an unsigned integer, so it must be refused rather than wrapped to a negative.
TEST(Args, IntegerAcceptsOnlyWrittenIntegersInSigned64BitRange) {
    const IntCase cases[] = {
        {R"({"groupId": 12})", true, 12},
        {R"({"groupId": -3})", true, -3},
        {R"({"groupId": 0})", true, 0},
        {R"({"groupId": 9223372036854775807})", true, INT64_MAX},
        {R"({"groupId": -9223372036854775808})", true, INT64_MIN},
        {R"({"groupId": 9223372036854775808})", false, 0},
        {R"({"groupId": 18446744073709551616})", false, 0},
        {R"({"groupId": "12"})", false, 0},
        {R"({"groupId": 12.0})", false, 0},
        {R"({"groupId": 1.5})", false, 0},
        {R"({"groupId": 1e2})", false, 0},
        {R"({"groupId": true})", false, 0},
        {R"({"groupId": null})", false, 0},
        {R"({})", false, 0},
        {R"([12])", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        auto v = Args("list_group_keys", json::parse(c.args)).integer("groupId");
        // Ends the test on a mismatch, so neither branch below reads a value or an error that
        // isn't there.
        ASSERT_EQ(v.has_value(), c.ok);
        if (c.ok) EXPECT_EQ(*v, c.value);
        else EXPECT_EQ(v.error(), "命令 list_group_keys 的参数 groupId 无效：需要整数。");
    }
}

TEST(Args, OptionalIntegerTreatsNullAndMissingAlikeButKeepsZero) {
    auto missing = Args("enable_codex", json::parse(R"({})")).optional_integer("keyId");
    auto null = Args("enable_codex", json::parse(R"({"keyId": null})")).optional_integer("keyId");
    auto zero = Args("enable_codex", json::parse(R"({"keyId": 0})")).optional_integer("keyId");
    auto text = Args("enable_codex", json::parse(R"({"keyId": "0"})")).optional_integer("keyId");
    // Tests the outer results only: absence is a success whose value is an empty optional,
    // compared next.
    ASSERT_TRUE(missing && null && zero);
    EXPECT_EQ(*missing, std::nullopt);
    EXPECT_EQ(*null, std::nullopt);
    EXPECT_EQ(*zero, std::optional<std::int64_t>(0));
    // Optional excuses absence, not a wrong type: "0" as text is still refused.
    ASSERT_FALSE(text);
    EXPECT_NE(text.error().find("keyId"), std::string::npos);
    EXPECT_NE(text.error().find("enable_codex"), std::string::npos);
}

TEST(Args, TextAndBooleanRejectOtherTypes) {
    const json raw = json::parse(R"({"email": "a@b", "password": 5, "rememberCredentials": "true"})");
    Args a("login", raw);
    EXPECT_EQ(*a.text("email"), "a@b");
    EXPECT_EQ(a.text("password").error(), "命令 login 的参数 password 无效：需要文本。");
    EXPECT_EQ(a.boolean("rememberCredentials").error(), "命令 login 的参数 rememberCredentials 无效：需要布尔值。");
    EXPECT_FALSE(a.text("missing"));
}

TEST(Args, OptionalTextTreatsNullAndMissingAlikeButKeepsTheEmptyText) {
    const json raw = json::parse(R"({"a": null, "b": "", "c": 1})");
    Args a("get_client_config", raw);
    EXPECT_EQ(*a.optional_text("a"), std::nullopt);
    EXPECT_EQ(*a.optional_text("missing"), std::nullopt);
    // The star unwraps the result and leaves the optional, so an empty text stays distinct from
    // none.
    EXPECT_EQ(*a.optional_text("b"), std::optional<std::string>(""));
    EXPECT_EQ(a.optional_text("c").error(), "命令 get_client_config 的参数 c 无效：需要文本。");
}

// A struct's members are decoded in the order it declares them; the first
// one that fails is the answer, whatever else is wrong.
TEST(Args, DecodesAStructMemberByMemberAndAnswersTheFirstFailure) {
    struct Case {
        const char* args;
        const char* error;  // nullptr: decodes
    };
    // The third row has three bad members and names groupId; once that is right, the fourth names
    // keyId. The last shows that a missing required member reads like one of the wrong type.
    const Case cases[] = {
        {R"({"groupId": 3, "keyId": null, "model": "m"})", nullptr},
        {R"({"groupId": 3, "model": "m"})", nullptr},
        {R"({"groupId": "3", "keyId": "x", "model": 1})", "命令 enable_codex 的参数 groupId 无效：需要整数。"},
        {R"({"groupId": 3, "keyId": "x", "model": 1})", "命令 enable_codex 的参数 keyId 无效：需要整数。"},
        {R"({"groupId": 3, "keyId": 4})", "命令 enable_codex 的参数 model 无效：需要文本。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        auto v = decode_args<clients::ClientActionArgs>(Args("enable_codex", json::parse(c.args)));
        if (!c.error) {
            ASSERT_TRUE(v);
            EXPECT_EQ(v->group_id, 3);
            EXPECT_EQ(v->model, "m");
        } else {
            ASSERT_FALSE(v);
            EXPECT_EQ(v.error(), c.error);
        }
    }
    // The loop never looks at key_id; here 0 and the empty model must survive decoding as values.
    auto both = decode_args<clients::ClientActionArgs>(
        Args("enable_codex", json::parse(R"({"groupId":1,"keyId":0,"model":""})")));
    ASSERT_TRUE(both);
    EXPECT_EQ(both->key_id, std::optional<std::int64_t>(0));
}

}  // namespace
}  // namespace tandrel::test::args_test

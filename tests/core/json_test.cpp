#include "core/json.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace tandrel::test::json_test {
namespace {

using namespace core;

using json = nlohmann::json;

// 9223372036854775808 is one past INT64_MAX and must give nothing rather than wrap; 1.0 and 1e2
// are whole in value but parse as floating point, so they give nothing too.
TEST(JsonInt64, OnlyIntegersInTheSignedRange) {
    const std::pair<std::string_view, std::optional<std::int64_t>> cases[] = {
        {"5", 5},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775807", INT64_MAX},
        {"9223372036854775808", std::nullopt},
        {"1.0", std::nullopt},
        {"1e2", std::nullopt},
        {"\"1\"", std::nullopt},
        {"null", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(json_int64(json::parse(text)), expected) << text;
}

TEST(ParseJson, AnObjectNamingAMemberTwiceIsNoObject) {
    auto flat = parse_json(R"({"a":1,"a":2})");
    ASSERT_TRUE(flat);
    EXPECT_TRUE(flat->repeated_member);
    EXPECT_FALSE(flat->document.is_object());

    // Only the object that repeats "c" is replaced, by a binary value; its sibling and the object
    // around it stay as parsed.
    auto nested = parse_json(R"([{"a":1},{"b":{"c":1,"c":1}}])");
    ASSERT_TRUE(nested);
    EXPECT_TRUE(nested->repeated_member);
    EXPECT_EQ(nested->document[0], json::parse(R"({"a":1})"));
    EXPECT_TRUE(nested->document[1]["b"].is_binary());

    auto clean = parse_json(R"( {"a":[1,{"a":2}]} )");
    ASSERT_TRUE(clean);
    EXPECT_FALSE(clean->repeated_member);
    EXPECT_EQ(clean->document, json::parse(R"({"a":[1,{"a":2}]})"));
}

TEST(ParseJson, TextThatIsNotOneValueFails) {
    for (std::string_view text : {"", "{", "{} {}", "[1,]", "{\"a\":1} x"})
        EXPECT_FALSE(parse_json(text)) << text;
}

}  // namespace
}  // namespace tandrel::test::json_test

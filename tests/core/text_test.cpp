/*
 * Table-driven checks of how UTF-8 text is decoded at an offset, repaired and walked one code
 * point at a time, with the stress on how many bytes each ill-formed part covers.
 */
#include "core/text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tandrel::test::text_test {
namespace {

using namespace core;
using namespace core::text;

// For ill-formed input the length covers the bytes that could still have begun a valid sequence.
// E2 82 lacks only its last byte, so it measures 2. ED A0 80 measures 1, because A0 may not follow
// ED.
TEST(Utf8, DecodesOneSequenceOrMeasuresItsIllFormedPart) {
    struct Case {
        std::string_view bytes;
        std::optional<char32_t> code_point;
        std::size_t length;
    };
    // Literals are split before "A" because a hex escape takes in every hex digit after it: \x98A
    // would be read as one escape.
    const Case cases[] = {
        {"A", U'A', 1},
        {"\xC3\xA9", U'\u00E9', 2},
        {"\xE2\x82\xAC", U'\u20AC', 3},
        {"\xF0\x9F\x98\x80", U'\U0001F600', 4},
        {"\xF4\x8F\xBF\xBF", U'\U0010FFFF', 4},
        {"\xC0\x80", std::nullopt, 1},          // overlong
        {"\xE0\x80\x80", std::nullopt, 1},      // overlong
        {"\xED\xA0\x80", std::nullopt, 1},      // surrogate
        {"\xF4\x90\x80\x80", std::nullopt, 1},  // past U+10FFFF
        {"\xFF", std::nullopt, 1},
        {"\x80", std::nullopt, 1},              // a continuation byte alone
        {"\xE2\x82", std::nullopt, 2},          // cut short by the end
        {"\xF0\x9F\x98" "A", std::nullopt, 3},  // cut short by the next character
    };
    for (const Case& c : cases) {
        const Decoded d = decode_at(c.bytes, 0);
        EXPECT_EQ(d.code_point, c.code_point) << testing::PrintToString(std::string(c.bytes));
        EXPECT_EQ(d.length, c.length) << testing::PrintToString(std::string(c.bytes));
    }
}

// One U+FFFD (EF BF BD) stands for each ill-formed part, not each byte: E2 82 becomes one, C0 80
// becomes two.
TEST(Utf8, RepairReplacesEachIllFormedPartOnce) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"a\xE2\x82", "a\xEF\xBF\xBD"},
        {"\xF0\x9F\x98" "A", "\xEF\xBF\xBD" "A"},
        {"\xC0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"/opt/\xFF\xFE/x", "/opt/\xEF\xBF\xBD\xEF\xBF\xBD/x"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(repair_utf8(in), out) << testing::PrintToString(std::string(in));
}

// Unlike decode_at, which measures E2 82 as 2, this steps one byte per failure, hence two empty
// results before A. The loop ends only because each call moves pos forward.
TEST(Utf8, NextCodePointPassesOverABadByteAlone) {
    const std::string_view s = "\xE2\x82" "A";
    std::size_t pos = 0;
    std::vector<std::optional<char32_t>> seen;
    while (pos < s.size()) seen.push_back(next_code_point(s, pos));
    EXPECT_EQ(seen, (std::vector<std::optional<char32_t>>{std::nullopt, std::nullopt, U'A'}));
}

}  // namespace
}  // namespace tandrel::test::text_test

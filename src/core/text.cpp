/*
 * Decodes UTF-8 by hand and builds the repair, blank and trim rules on that one decoder.
 * repair_utf8 steps by the length decode_at reports, while is_blank and trim_white_space go
 * through next_code_point, which steps a single byte past bad input. No state is kept between
 * calls.
 */
#include "core/text.hpp"

namespace tandrel::core::text {

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

Decoded decode_at(std::string_view s, std::size_t pos) {
    const auto* b = reinterpret_cast<const unsigned char*>(s.data()) + pos;
    const std::size_t left = s.size() - pos;
    const unsigned char c = b[0];
    if (c < 0x80) return {c, 1};
    // The lead byte fixes the length and the range of the second byte, which
    // rules out overlong forms, surrogates and values past U+10FFFF.
    std::size_t length = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    }
    // Still 0 for a stray continuation byte (80 to BF), for C0 and C1, and for F5 to FF.
    if (length == 0) return {std::nullopt, 1};
    // The mask keeps the lead byte's payload bits: E2 82 AC starts as 2, becomes 0x82, then
    // 0x20AC.
    char32_t code = c & (0x7F >> length);
    std::size_t k = 1;
    for (; k < length && k < left; ++k) {
        const unsigned char next = b[k];
        if (k == 1 ? (next < lo || next > hi) : (next < 0x80 || next > 0xBF)) break;
        code = (code << 6) | (next & 0x3F);
    }
    // k counts the bytes that fitted, so E2 82 41 reports length 2 and 41 is decoded afresh.
    if (k < length) return {std::nullopt, k};
    return {code, length};
}

std::optional<char32_t> next_code_point(std::string_view s, std::size_t& pos) {
    const Decoded d = decode_at(s, pos);
    pos += d.code_point ? d.length : 1;
    return d.code_point;
}

std::string repair_utf8(std::string_view s) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(s.size());
    for (std::size_t pos = 0; pos < s.size();) {
        const Decoded d = decode_at(s, pos);
        if (d.code_point) out.append(s.substr(pos, d.length));
        else out += kReplacement;
        pos += d.length;
    }
    return out;
}

namespace {
bool white_at(std::string_view s, std::size_t& pos) {
    auto c = next_code_point(s, pos);
    // An ill-formed byte is not white space, so it makes a text non-blank and trimming keeps it.
    return c && is_white_space(*c);
}
}  // namespace

bool is_blank(std::string_view s) {
    for (std::size_t pos = 0; pos < s.size();)
        if (!white_at(s, pos)) return false;
    return true;
}

std::string_view trim_white_space(std::string_view s) {
    std::size_t begin = 0, end = 0;  // end: just past the last code point that is not white space
    bool seen = false;
    for (std::size_t pos = 0; pos < s.size();) {
        const std::size_t at = pos;
        if (white_at(s, pos)) continue;
        if (!seen) begin = at, seen = true;
        // Moves on past each non-white code point, so inner spaces stay: " a b " ends with begin 1
        // and end 4.
        end = pos;
    }
    return seen ? s.substr(begin, end - begin) : std::string_view();
}

}  // namespace tandrel::core::text

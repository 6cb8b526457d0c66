#include "core/text.hpp"

namespace tandrel::core::text {

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::optional<char32_t> next_code_point(std::string_view s, std::size_t& pos) {
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[pos + i]); };
    const std::size_t length = b(0) < 0x80 ? 1 : (b(0) & 0xE0) == 0xC0 ? 2 : (b(0) & 0xF0) == 0xE0 ? 3
                                                                         : (b(0) & 0xF8) == 0xF0 ? 4 : 0;
    if (length == 1) return s[pos++];
    if (length == 0 || pos + length > s.size()) {
        ++pos;
        return std::nullopt;
    }
    char32_t c = b(0) & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        if ((b(i) & 0xC0) != 0x80) {
            ++pos;
            return std::nullopt;
        }
        c = (c << 6) | (b(i) & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not characters.
    constexpr char32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < kShortest[length] || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
        ++pos;
        return std::nullopt;
    }
    pos += length;
    return c;
}

namespace {
bool white_at(std::string_view s, std::size_t& pos) {
    auto c = next_code_point(s, pos);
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
        end = pos;
    }
    return seen ? s.substr(begin, end - begin) : std::string_view();
}

}  // namespace tandrel::core::text

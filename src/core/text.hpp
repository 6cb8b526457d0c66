#pragma once
// Text as Unicode code points, for the few rules that count characters or
// trim white space: key previews, blank messages and keys, trimmed models and
// platforms.
#include <cstddef>
#include <optional>
#include <string_view>

namespace tandrel::core::text {

// Unicode White_Space.
bool is_white_space(char32_t c);

// Reads the code point at `pos` and moves past it. A byte that does not start
// a well-formed sequence (overlong, surrogate, beyond U+10FFFF, cut short) is
// passed over alone and yields no code point.
std::optional<char32_t> next_code_point(std::string_view s, std::size_t& pos);

// Nothing but white space (the empty text included).
bool is_blank(std::string_view s);

// Without the white space at both ends.
std::string_view trim_white_space(std::string_view s);

}  // namespace tandrel::core::text

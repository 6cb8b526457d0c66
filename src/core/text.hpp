#pragma once
// Text as Unicode code points, for the few rules that count characters or
// trim white space: key previews, blank messages and keys, trimmed models and
// platforms.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tandrel::core::text {

// Unicode White_Space.
bool is_white_space(char32_t c);

// The UTF-8 sequence at `pos` (which must be inside `s`): its code point and
// length when well-formed; otherwise no code point and the length of the
// maximal ill-formed part (at least one byte), as a lossy decoder skips it.
struct Decoded {
    std::optional<char32_t> code_point;
    std::size_t length;
};
Decoded decode_at(std::string_view s, std::size_t pos);

// Every maximal ill-formed part replaced with U+FFFD, so bytes can travel as
// text.
std::string repair_utf8(std::string_view s);

// Reads the code point at `pos` and moves past it. A byte that does not start
// a well-formed sequence (overlong, surrogate, beyond U+10FFFF, cut short) is
// passed over alone and yields no code point.
std::optional<char32_t> next_code_point(std::string_view s, std::size_t& pos);

// Nothing but white space (the empty text included).
bool is_blank(std::string_view s);

// Without the white space at both ends.
std::string_view trim_white_space(std::string_view s);

}  // namespace tandrel::core::text

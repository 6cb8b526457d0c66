#pragma once
// The JSON library copies and writes values recursively, so text nested
// deeper than any real document could exhaust the stack. Callers refuse such
// text before parsing it.
#include <algorithm>
#include <cstddef>
#include <string_view>

namespace tandrel::core {

inline constexpr std::size_t kMaxJsonNesting = 512;

// The deepest nesting of arrays and objects in JSON text, strings skipped.
// For text that is not JSON the figure means nothing, and parsing fails anyway.
inline std::size_t json_nesting(std::string_view text) {
    std::size_t depth = 0, deepest = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

// The longest string in JSON text, in bytes as written between its quotes
// (escapes counted as written); an unterminated one counts to the end.
inline std::size_t longest_json_string(std::string_view text) {
    std::size_t longest = 0, start = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
                longest = std::max(longest, i - start);
            }
        } else if (c == '"') {
            in_string = true;
            start = i + 1;
        }
    }
    if (in_string) longest = std::max(longest, text.size() - start);
    return longest;
}

}  // namespace tandrel::core

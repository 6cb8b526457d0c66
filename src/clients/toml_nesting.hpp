#pragma once
// toml++ builds, copies, compares and writes tables recursively, so a file
// nested deep enough (a dotted key or a table header of tens of thousands
// of parts) overflows the stack. Every reader of outside TOML refuses such a
// file before toml++ sees it.
#include <algorithm>
#include <cstddef>
#include <string_view>
#include <vector>

namespace tandrel::clients {

// No real configuration nests more than a handful of levels. 128 levels,
// parsed, copied and written back, took under 128 KiB of stack in every form
// (dotted keys, headers, arrays, inline tables; debug and AddressSanitizer
// builds), a quarter of the 512 KiB that a secondary thread gets on macOS,
// the smallest stack any of our readers runs on.
inline constexpr std::size_t kMaxTomlNesting = 128;

// How deep TOML text nests: the parts of a table header ([[x]] one more) and
// of a dotted key, and every array and inline table, added along the way
// from the root to each value; strings and comments skipped. It never counts
// less than the parser builds, and stops counting once past `limit`. For text
// that is not TOML the figure means nothing, and parsing fails anyway.
inline std::size_t toml_nesting(std::string_view text, std::size_t limit = kMaxTomlNesting) {
    const std::size_t n = text.size();
    std::size_t i = 0;

    // Skips the string that starts at i (one of " ' """ '''), to just past it.
    auto skip_string = [&] {
        const char quote = text[i];
        const bool basic = quote == '"';
        if (i + 2 < n && text[i + 1] == quote && text[i + 2] == quote) {
            i += 3;
            while (i < n) {
                if (basic && text[i] == '\\') {
                    i += 2;
                } else if (i + 2 < n && text[i] == quote && text[i + 1] == quote && text[i + 2] == quote) {
                    i += 3;
                    // Up to two more quotes belong to the content.
                    for (int extra = 0; extra < 2 && i < n && text[i] == quote; ++extra) ++i;
                    return;
                } else {
                    ++i;
                }
            }
            return;
        }
        for (++i; i < n; ++i) {
            if (basic && text[i] == '\\') {
                ++i;
            } else if (text[i] == quote || text[i] == '\n') {
                ++i;
                return;
            }
        }
    };
    auto skip_comment = [&] {
        while (i < n && text[i] != '\n') ++i;
    };

    struct Open {
        char kind;          // '[' or '{'
        std::size_t depth;  // the depth inside it
    };
    std::vector<Open> open;
    std::size_t header = 0, depth = 0, deepest = 0;
    bool in_key = false, at_line_start = true;
    auto reach = [&](std::size_t d) { deepest = std::max(deepest, d); };

    while (i < n && deepest <= limit) {
        const char c = text[i];
        if (at_line_start) {
            if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
                ++i;
                continue;
            }
            at_line_start = false;
            if (c == '#') {
                skip_comment();
                at_line_start = true;
                continue;
            }
            if (c == '[') {
                // A table header: its parts are the base of every key below it.
                std::size_t parts = 1;
                ++i;
                if (i < n && text[i] == '[') {
                    ++parts;
                    ++i;
                }
                while (i < n && text[i] != ']' && text[i] != '\n') {
                    if (text[i] == '"' || text[i] == '\'') {
                        skip_string();
                        continue;
                    }
                    if (text[i] == '.') ++parts;
                    ++i;
                }
                header = parts;
                reach(header);
                // Anything after the header but a comment is refused by the parser.
                skip_comment();
                at_line_start = true;
                continue;
            }
            // A key at the top level of the current table.
            depth = header + 1;
            in_key = true;
            reach(depth);
            continue;
        }
        switch (c) {
        case '"':
        case '\'':
            skip_string();
            continue;
        case '#':
            skip_comment();
            continue;
        case '\n':
            if (open.empty()) {
                at_line_start = true;
                in_key = false;
            }
            break;
        case '.':
            if (in_key) reach(++depth);
            break;
        case '=':
            in_key = false;
            break;
        case '[':
            open.push_back({'[', ++depth});
            reach(depth);
            break;
        case '{':
            // The inline table is the value of the key before it; its first
            // key is one level inside.
            open.push_back({'{', depth});
            reach(++depth);
            in_key = true;
            break;
        case ']':
        case '}':
            if (!open.empty()) open.pop_back();
            depth = open.empty() ? header + 1 : open.back().depth;
            in_key = false;
            break;
        case ',':
            if (!open.empty() && open.back().kind == '{') {
                depth = open.back().depth + 1;
                in_key = true;
                reach(depth);
            } else if (!open.empty()) {
                depth = open.back().depth;
            }
            break;
        default:
            break;
        }
        ++i;
    }
    return deepest;
}

}  // namespace tandrel::clients

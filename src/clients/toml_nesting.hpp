#pragma once
// toml++ builds, copies, compares and writes tables recursively, so a file
// nested deep enough (a dotted key or a table header of tens of thousands
// of parts) overflows the stack. Every reader of outside TOML refuses such a
// file before toml++ sees it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tandrel::clients {

// No real configuration nests more than a handful of levels. 128 levels as
// toml++ builds them, parsed, copied, compared and written back by every
// reader, took at most 172 KiB of stack (inline tables, the costliest form;
// arrays 121 KiB; dotted keys, headers and a chain of arrays of tables
// 81 KiB; toml++ 3.3, the most of debug and AddressSanitizer builds), a
// third of the 512 KiB that a secondary thread gets on macOS, the smallest
// stack any of our readers runs on.
inline constexpr std::size_t kMaxTomlNesting = 128;

namespace toml_nesting_detail {

// The key a quoted header part stands for ("..." with its escapes, or
// '...'), so that `"a"`, `'a'` and `a` are one key, as they are to toml++.
inline std::string key_of(std::string_view quoted) {
    if (quoted.size() < 2) return std::string(quoted);
    const bool basic = quoted.front() == '"';
    quoted = quoted.substr(1, quoted.size() - 2);
    if (!basic) return std::string(quoted);
    std::string key;
    for (std::size_t i = 0; i < quoted.size(); ++i) {
        if (quoted[i] != '\\' || i + 1 == quoted.size()) {
            key += quoted[i];
            continue;
        }
        const char e = quoted[++i];
        const std::size_t digits = e == 'u' ? 4 : e == 'U' ? 8 : 0;
        if (digits == 0) {
            static constexpr std::string_view from = "btnfre", to = "\b\t\n\f\r\x1b";
            const auto at = from.find(e);
            key += at == std::string_view::npos ? e : to[at];
            continue;
        }
        std::uint32_t cp = 0;
        for (std::size_t d = 0; d < digits && i + 1 < quoted.size(); ++d) {
            const char h = quoted[++i];
            cp = cp * 16 + static_cast<std::uint32_t>(h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
        }
        // UTF-8, as toml++ keeps keys.
        if (cp < 0x80) {
            key += static_cast<char>(cp);
        } else if (cp < 0x800) {
            key += static_cast<char>(0xC0 | (cp >> 6));
            key += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            key += static_cast<char>(0xE0 | (cp >> 12));
            key += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            key += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            key += static_cast<char>(0xF0 | (cp >> 18));
            key += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            key += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            key += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return key;
}

// The header paths that [[...]] made arrays of tables. In a later header a
// part naming one stands for its last table, so toml++ goes two levels down
// there (the array, then the table), not one. Kept flat (a node is its
// parent's index and its part), so that no header, however deep, is walked
// or freed recursively.
class ArraysOfTables {
public:
    // The levels of a header's parts, [[...]] (`array`) one more; an array
    // header is remembered.
    std::size_t levels(const std::vector<std::string>& parts, bool array) {
        std::size_t levels = parts.size() + (array ? 1 : 0);
        std::size_t node = 0;
        for (std::size_t k = 0; k + 1 < parts.size(); ++k) {
            auto below = below_.find({node, parts[k]});
            if (below == below_.end()) break;
            node = below->second;
            if (array_[node]) ++levels;
        }
        if (array) {
            node = 0;
            for (const auto& part : parts) {
                auto [at, added] = below_.try_emplace({node, part}, array_.size());
                if (added) array_.push_back(false);
                node = at->second;
            }
            array_[node] = true;
        }
        return levels;
    }

private:
    std::map<std::pair<std::size_t, std::string>, std::size_t> below_;
    std::vector<bool> array_ = {false};  // by node; node 0 is the root
};

}  // namespace toml_nesting_detail

// How deep TOML text nests: the parts of a table header ([[x]] one more,
// and one more for each part naming an array of tables that an earlier
// [[...]] made) and of a dotted key, and every array and inline table, added
// along the way from the root to each value; strings and comments skipped.
// It never counts less than the parser builds, and stops counting once past
// `limit`. For text that is not TOML the figure means nothing, and parsing
// fails anyway.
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
    toml_nesting_detail::ArraysOfTables arrays;
    using toml_nesting_detail::key_of;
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
                ++i;
                const bool array = i < n && text[i] == '[';
                if (array) ++i;
                std::vector<std::string> parts(1);
                while (i < n && text[i] != ']' && text[i] != '\n') {
                    const char p = text[i];
                    if (p == '"' || p == '\'') {
                        const std::size_t from = i;
                        skip_string();
                        parts.back() += key_of(text.substr(from, i - from));
                        continue;
                    }
                    if (p == '.') parts.emplace_back();
                    else if (p != ' ' && p != '\t') parts.back() += p;
                    ++i;
                }
                header = arrays.levels(parts, array);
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

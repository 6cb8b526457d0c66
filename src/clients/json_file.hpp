#pragma once
// How Claude Code and Codex read their JSON files (settings.json, auth.json),
// for every reader and writer of them here.
#include <expected>
#include <nlohmann/json.hpp>
#include <string_view>

#include "core/json_nesting.hpp"

namespace tandrel::clients {

inline constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

enum class JsonFileFault { not_json, not_object };

// The file's one JSON object: a leading byte-order mark is allowed, a second
// is not JSON (the parser would skip it by itself), nor is text nested deeper
// than any real file (writing it back would exhaust the stack). `read(text,
// doc)` parses the text into doc, false when it is not JSON.
template <class Read>
std::expected<nlohmann::json, JsonFileFault> read_json_object(std::string_view body, Read&& read) {
    if (body.starts_with(kByteOrderMark)) body.remove_prefix(kByteOrderMark.size());
    if (body.starts_with(kByteOrderMark) || core::json_nesting(body) > core::kMaxJsonNesting)
        return std::unexpected(JsonFileFault::not_json);
    nlohmann::json doc;
    if (!read(body, doc)) return std::unexpected(JsonFileFault::not_json);
    if (!doc.is_object()) return std::unexpected(JsonFileFault::not_object);
    return doc;
}

// The same with the library's own parser.
inline std::expected<nlohmann::json, JsonFileFault> read_json_object(std::string_view body) {
    return read_json_object(body, [](std::string_view text, nlohmann::json& doc) {
        doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/false);
        return !doc.is_discarded();
    });
}

}  // namespace tandrel::clients

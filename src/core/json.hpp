#pragma once
// JSON rules shared by every reader of outside JSON.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace tandrel::core {

// A JSON integer within the signed 64-bit range. The reader keeps the written
// form apart: a fraction or an exponent arrives as a float, an integer beyond
// the signed range as unsigned; neither counts.
template <class Json>
std::optional<std::int64_t> json_int64(const Json& value) {
    if (value.is_number_unsigned()) {
        const auto u = value.template get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (value.is_number_integer()) return value.template get<std::int64_t>();
    return std::nullopt;
}

struct ParsedJson {
    // Every object that names a member twice, and every array or object
    // nested deeper than the limit, is replaced by a binary value, which JSON
    // text cannot produce, so no decoder takes it for what it was.
    nlohmann::json document;
    bool repeated_member = false;  // whether any object named a member twice
    bool too_deep = false;         // whether anything was nested too deep
};

// Bounds on what one text may make the reader hold; none by default.
struct JsonLimits {
    // Arrays and objects deeper than this are skipped, not built, and stand
    // as a binary value: what lies beside them still arrives.
    std::size_t max_nesting = std::numeric_limits<std::size_t>::max();
    // Text with more values than this (every scalar, array and object
    // counts) is refused as a whole.
    std::size_t max_values = std::numeric_limits<std::size_t>::max();
    // Text with a string longer than this many bytes as written is refused
    // before the reader sees it.
    std::size_t max_string = std::numeric_limits<std::size_t>::max();
};

// One JSON value, nothing but white space after it; nullopt when the text is
// not JSON or passes a bound that refuses it. The plain parser would keep the
// last of two members silently, and would build any depth and any number of
// values it is given.
std::optional<ParsedJson> parse_json(std::string_view text, const JsonLimits& limits = {});

}  // namespace tandrel::core

#pragma once
// JSON rules shared by every reader of outside JSON.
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
    // Every object that names a member twice is replaced by a binary value,
    // which JSON text cannot produce, so no decoder takes it for an object.
    nlohmann::json document;
    bool repeated_member = false;  // whether any object did
};

// One JSON value, nothing but white space after it; nullopt when the text is
// not JSON. The plain parser would keep the last of two members silently.
std::optional<ParsedJson> parse_json(std::string_view text);

}  // namespace tandrel::core

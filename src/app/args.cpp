/*
 * Typed reads of one command's JSON arguments, each going through the same key lookup and then a
 * type check. Required readers treat an absent key and a wrong type alike, with one error text;
 * optional ones accept absence or null as no value but still refuse a wrong type.
 */
#include "app/args.hpp"

#include "core/json.hpp"

#include <limits>

namespace tandrel::app {

namespace {

// What an argument must be, as its message names it.
constexpr std::string_view kNeedsText = "文本", kNeedsBoolean = "布尔值", kNeedsInteger = "整数";

}  // namespace

core::Message argument_error(std::string_view command, std::string_view key, std::string_view expected) {
    return "命令 " + std::string(command) + " 的参数 " + std::string(key) + " 无效：需要" + std::string(expected) + "。";
}

core::Message not_found_error(std::string_view command) { return "命令 " + std::string(command) + " 不存在。"; }

// The result points into the caller's JSON, which must outlive its use. Arguments that are not an
// object, such as [1], act as if every key were absent.
const json* Args::find(std::string_view key) const {
    if (!object_.is_object()) return nullptr;
    auto it = object_.find(key);
    return it == object_.end() ? nullptr : &*it;
}

core::Result<std::string> Args::text(std::string_view key) const {
    const json* v = find(key);
    // JSON null fails here like an absent key, while an empty string passes.
    if (!v || !v->is_string()) return std::unexpected(argument_error(command_, key, kNeedsText));
    return v->get<std::string>();
}

core::Result<bool> Args::boolean(std::string_view key) const {
    const json* v = find(key);
    if (!v || !v->is_boolean()) return std::unexpected(argument_error(command_, key, kNeedsBoolean));
    return v->get<bool>();
}

core::Result<std::int64_t> Args::as_integer(const json& value, std::string_view key) const {
    if (const auto n = core::json_int64(value)) return *n;
    return std::unexpected(argument_error(command_, key, kNeedsInteger));
}

core::Result<std::int64_t> Args::integer(std::string_view key) const {
    const json* v = find(key);
    if (!v) return std::unexpected(argument_error(command_, key, kNeedsInteger));
    return as_integer(*v, key);
}

core::Result<std::optional<std::int64_t>> Args::optional_integer(std::string_view key) const {
    const json* v = find(key);
    if (!v || v->is_null()) return std::optional<std::int64_t>{};
    auto n = as_integer(*v, key);
    // The error already names the command and key, so it is handed on as it is.
    if (!n) return std::unexpected(n.error());
    return std::optional<std::int64_t>{*n};
}

core::Result<std::optional<std::string>> Args::optional_text(std::string_view key) const {
    const json* v = find(key);
    // Null must be caught before the string check, which would refuse it.
    if (!v || v->is_null()) return std::optional<std::string>{};
    if (!v->is_string()) return std::unexpected(argument_error(command_, key, kNeedsText));
    return std::optional<std::string>{v->get<std::string>()};
}

}  // namespace tandrel::app

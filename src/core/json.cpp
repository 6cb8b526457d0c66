#include "core/json.hpp"

#include <vector>

namespace tandrel::core {

namespace {

using json = nlohmann::json;

// Builds the document from the parser's events, as the library's own DOM
// builder does, and replaces an object that names a member twice by a binary
// value: JSON text cannot produce one, so no decoder accepts it. (The
// library's callback parser could watch for repeated names too, but it
// rescans every parent array at each value's end, which makes a long list
// quadratic.)
class DocumentBuilder {
public:
    bool null() { return put(nullptr); }
    bool boolean(bool v) { return put(v); }
    bool number_integer(json::number_integer_t v) { return put(v); }
    bool number_unsigned(json::number_unsigned_t v) { return put(v); }
    bool number_float(json::number_float_t v, const std::string&) { return put(v); }
    bool string(std::string& v) { return put(std::move(v)); }
    bool binary(json::binary_t& v) { return put(json::binary(std::move(v))); }
    bool start_object(std::size_t) {
        open_.push_back({place(json::object()), nullptr, false});
        return true;
    }
    bool key(std::string& name) {
        Open& o = open_.back();
        auto [member, fresh] = o.value->get_ref<json::object_t&>().try_emplace(std::move(name));
        o.repeated = o.repeated || !fresh;
        o.member = &member->second;
        return true;
    }
    bool end_object() {
        if (open_.back().repeated) {
            *open_.back().value = json::binary({});
            repeated = true;
        }
        open_.pop_back();
        return true;
    }
    bool start_array(std::size_t) {
        open_.push_back({place(json::array()), nullptr, false});
        return true;
    }
    bool end_array() {
        open_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

    json document;
    bool repeated = false;

private:
    struct Open {
        json* value;
        json* member;  // objects: where the value after the last key goes
        bool repeated;
    };
    json* place(json v) {
        if (open_.empty()) return &(document = std::move(v));
        Open& o = open_.back();
        if (o.value->is_array()) return &o.value->get_ref<json::array_t&>().emplace_back(std::move(v));
        return &(*o.member = std::move(v));
    }
    bool put(json v) {
        place(std::move(v));
        return true;
    }
    std::vector<Open> open_;
};

}  // namespace

std::optional<ParsedJson> parse_json(std::string_view text) {
    DocumentBuilder builder;
    if (!json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, /*strict=*/true))
        return std::nullopt;
    return ParsedJson{std::move(builder.document), builder.repeated};
}

}  // namespace tandrel::core

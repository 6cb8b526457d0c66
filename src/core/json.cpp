#include "core/json.hpp"

#include <vector>

#include "core/json_nesting.hpp"

namespace tandrel::core {

namespace {

using json = nlohmann::json;

// Builds the document from the parser's events, as the library's own DOM
// builder does, and replaces an object that names a member twice by a binary
// value: JSON text cannot produce one, so no decoder accepts it. (The
// library's callback parser could watch for repeated names too, but it
// rescans every parent array at each value's end, which makes a long list
// quadratic.) The parser keeps its own nesting on the heap, so text of any
// depth is read without deep recursion; what is too deep is skipped here.
class DocumentBuilder {
public:
    explicit DocumentBuilder(const JsonLimits& limits) : limits_(limits) {}

    bool null() { return put(nullptr); }
    bool boolean(bool v) { return put(v); }
    bool number_integer(json::number_integer_t v) { return put(v); }
    bool number_unsigned(json::number_unsigned_t v) { return put(v); }
    bool number_float(json::number_float_t v, const std::string&) { return put(v); }
    bool string(std::string& v) { return put(std::move(v)); }
    bool binary(json::binary_t& v) { return put(json::binary(std::move(v))); }
    bool start_object(std::size_t) { return open(json::object()); }
    bool key(std::string& name) {
        if (skipping_ > 0) return true;
        Open& o = open_.back();
        auto [member, fresh] = o.value->get_ref<json::object_t&>().try_emplace(std::move(name));
        o.repeated = o.repeated || !fresh;
        o.member = &member->second;
        return true;
    }
    bool end_object() {
        if (skipping_ > 0) {
            --skipping_;
            return true;
        }
        if (open_.back().repeated) {
            *open_.back().value = json::binary({});
            repeated = true;
        }
        open_.pop_back();
        return true;
    }
    bool start_array(std::size_t) { return open(json::array()); }
    bool end_array() {
        if (skipping_ > 0) --skipping_;
        else open_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

    json document;
    bool repeated = false;
    bool too_deep = false;

private:
    struct Open {
        json* value;
        json* member;  // objects: where the value after the last key goes
        bool repeated;
    };
    // False ends the parse: the text holds more values than are taken.
    bool counted() { return ++values_ <= limits_.max_values; }
    json* place(json v) {
        if (open_.empty()) return &(document = std::move(v));
        Open& o = open_.back();
        if (o.value->is_array()) return &o.value->get_ref<json::array_t&>().emplace_back(std::move(v));
        return &(*o.member = std::move(v));
    }
    bool put(json v) {
        if (skipping_ > 0) return true;
        if (!counted()) return false;
        place(std::move(v));
        return true;
    }
    bool open(json container) {
        if (skipping_ > 0) {
            ++skipping_;
            return true;
        }
        if (!counted()) return false;
        if (open_.size() >= limits_.max_nesting) {
            place(json::binary({}));
            too_deep = true;
            skipping_ = 1;
            return true;
        }
        open_.push_back({place(std::move(container)), nullptr, false});
        return true;
    }

    const JsonLimits& limits_;
    std::vector<Open> open_;
    std::size_t skipping_ = 0;  // depth within a container that is skipped
    std::size_t values_ = 0;
};

}  // namespace

std::optional<ParsedJson> parse_json(std::string_view text, const JsonLimits& limits) {
    // The parser buffers a whole string token, twice, before it is handed on.
    if (limits.max_string < text.size() && longest_json_string(text) > limits.max_string) return std::nullopt;
    DocumentBuilder builder(limits);
    if (!json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, /*strict=*/true))
        return std::nullopt;
    return ParsedJson{std::move(builder.document), builder.repeated, builder.too_deep};
}

}  // namespace tandrel::core

/*
 * Turns the relay's JSON answers into records, and requests and page records into JSON. Each
 * object decoder reads its members through Members, which remembers the first failure and skips
 * the reads after it, so a decoder tests ok() once at the end. A decoder fills a local record and
 * moves it to the caller only on success, which leaves the caller's record untouched by a failed
 * decode. The writing side uses ordered_json, so members come out in the order they are listed.
 */
#include "relay/records.hpp"

#include "core/json.hpp"

#include <limits>

namespace tandrel::relay {

using json = nlohmann::json;

namespace {

template <class T>
bool decode_list(json& j, std::vector<T>& out) {
    // One element that fails to decode fails the whole list, and `out` keeps its old content. An
    // empty array is a valid, empty list.
    if (!j.is_array()) return false;
    std::vector<T> items;
    items.reserve(j.size());
    for (json& e : j)
        if (!decode_payload(e, items.emplace_back())) return false;
    out = std::move(items);
    return true;
}

// Reads the members of one object. A member that is present but of the wrong
// type fails, as does a required member that is absent.
class Members {
public:
    // Holds a reference, so `j` must outlive this object. Anything but an object starts out
    // failed, and the reads that follow then do nothing.
    explicit Members(json& j) : j_(j), ok_(j.is_object()) {}

    bool ok() const { return ok_; }

    void text(const char* name, std::string& out) {
        // Moves the text out of the JSON, so a member can be read this way only once. The void
        // casts give both branches of the ?: the same type.
        if (json* v = required(name)) v->is_string() ? void(out = std::move(v->get_ref<std::string&>())) : fail();
    }
    void i64(const char* name, std::int64_t& out) {
        if (const json* v = required(name)) read_i64(*v, out);
    }
    void u64(const char* name, std::uint64_t& out) {
        if (const json* v = required(name)) read_u64(*v, out);
    }
    void f64(const char* name, double& out) {
        if (const json* v = required(name)) read_f64(*v, out);
    }
    // Absent or null: no value.
    void optional_i64(const char* name, std::optional<std::int64_t>& out) {
        // emplace() stores a 0 before the number is read. If the read fails that 0 stays, but ok()
        // is then false and the decoder drops the record.
        if (const json* v = present(name); v && !v->is_null()) read_i64(*v, out.emplace());
    }
    void optional_text(const char* name, std::optional<std::string>& out) {
        if (json* v = present(name); v && !v->is_null())
            v->is_string() ? void(out = std::move(v->get_ref<std::string&>())) : fail();
    }
    // Absent: keeps the default; null is a wrong type.
    void f64_or_default(const char* name, double& out) {
        // An absent quota stays 0, which usable_for_group takes as no limit.
        if (const json* v = present(name)) read_f64(*v, out);
    }
    template <class T>
    void list(const char* name, std::vector<T>& out) {
        if (json* v = required(name); v && !decode_list(*v, out)) fail();
    }

private:
    json* present(const char* name) {
        // After a failure nothing more is looked up, so the remaining reads leave their outputs
        // alone.
        if (!ok_) return nullptr;
        auto it = j_.find(name);
        return it == j_.end() ? nullptr : &*it;
    }
    json* required(const char* name) {
        json* v = present(name);
        if (!v) fail();
        return v;
    }
    void fail() { ok_ = false; }

    void read_i64(const json& v, std::int64_t& out) {
        if (const auto n = core::json_int64(v)) out = *n;
        else fail();
    }
    void read_u64(const json& v, std::uint64_t& out) {
        // Takes the full unsigned range, and also a signed value that is not negative. -1 fails,
        // and so does 3.0, which is stored as a floating-point number.
        if (v.is_number_unsigned()) {
            out = v.get<std::uint64_t>();
        } else if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
            out = static_cast<std::uint64_t>(v.get<std::int64_t>());
        } else {
            fail();
        }
    }
    // Whole numbers are accepted too: a balance sent as 5 becomes 5.0.
    void read_f64(const json& v, double& out) { v.is_number() ? void(out = v.get<double>()) : fail(); }

    json& j_;
    bool ok_;
};

// An indent of -1 puts everything on one line, and the replace handler substitutes invalid UTF-8
// where dump() would otherwise throw.
std::string compact(const ordered_json& j) {
    // The texts come from decoded JSON and so are valid UTF-8.
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

bool decode_payload(json& j, Account& out) {
    Members m(j);
    Account a;
    m.text("email", a.email);
    m.f64("balance", a.balance);
    if (!m.ok()) return false;
    out = std::move(a);
    return true;
}

bool decode_payload(json& j, LoginResponse& out) {
    Members m(j);
    LoginResponse r;
    m.text("access_token", r.access_token);
    if (!m.ok()) return false;
    out = std::move(r);
    return true;
}

bool decode_payload(json& j, AvailableGroup& out) {
    Members m(j);
    AvailableGroup g;
    m.i64("id", g.id);
    m.text("name", g.name);
    m.text("platform", g.platform);
    if (!m.ok()) return false;
    out = std::move(g);
    return true;
}

// Lets the bare array answered by /groups/available be decoded like a single record.
bool decode_payload(json& j, std::vector<AvailableGroup>& out) { return decode_list(j, out); }

bool decode_payload(json& j, ApiKey& out) {
    Members m(j);
    ApiKey k;
    m.i64("id", k.id);
    m.text("key", k.key);
    m.text("name", k.name);
    // A key that belongs to no group still decodes, so it does not fail the page it is on;
    // usable_for_group filters it out afterwards.
    m.optional_i64("group_id", k.group_id);
    m.text("status", k.status);
    m.optional_text("expires_at", k.expires_at);
    m.f64_or_default("quota", k.quota);
    m.f64_or_default("quota_used", k.quota_used);
    if (!m.ok()) return false;
    out = std::move(k);
    return true;
}

bool decode_payload(json& j, KeyPage& out) {
    Members m(j);
    KeyPage p;
    // Both members are required: without "pages" the listing loop in get_group_keys could not tell
    // where to stop.
    m.list("items", p.items);
    m.u64("pages", p.pages);
    if (!m.ok()) return false;
    out = std::move(p);
    return true;
}

std::string to_body(const LoginRequest& r) {
    return compact(ordered_json{{"email", r.email}, {"password", r.password}});
}

std::string to_body(const CreateKeyRequest& r) {
    return compact(ordered_json{{"name", r.name}, {"group_id", r.group_id}});
}

void to_json(ordered_json& j, const Account& a) { j = ordered_json{{"email", a.email}, {"balance", a.balance}}; }

void to_json(ordered_json& j, const AvailableGroup& g) {
    j = ordered_json{{"id", g.id}, {"name", g.name}, {"platform", g.platform}};
}

void to_json(ordered_json& j, const AvailableKey& k) {
    j = ordered_json{{"id", k.id}, {"name", k.name}, {"preview", k.preview}};
}

// A figure that JSON cannot carry (the relay's text overflowed) goes as null.
void to_json(ordered_json& j, const ListedKey& k) {
    j = ordered_json{{"id", k.id}, {"name", k.name}, {"preview", k.preview}, {"quota", k.quota},
                     {"quota_used", k.quota_used}};
    // The member is written even when there is no expiry, as null, so the page finds the same set
    // of members for each key.
    j["expires_at"] = k.expires_at ? ordered_json(*k.expires_at) : ordered_json(nullptr);
}

}  // namespace tandrel::relay

#include "relay/storage.hpp"

#include "core/json.hpp"
#include "core/text.hpp"

namespace tandrel::relay::storage {

namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

constexpr std::string_view kCorrupt = "保存的本机凭据已损坏，请重新登录。";
constexpr std::string_view kCannotEncode = "无法编码本机凭据。";

std::unexpected<core::Message> keychain_error(const core::os::KeychainTexts& texts, std::string_view text,
                                              std::int32_t status) {
    // For these two statuses the platform's own wording replaces the general text, unless it left
    // that wording empty.
    if (status == core::os::Keychain::kServiceNotRunning && !texts.not_running.empty()) text = texts.not_running;
    if (status == core::os::Keychain::kNoDefaultKeychain && !texts.no_default.empty()) text = texts.no_default;
    std::string message(text);
    // Puts the status number in place of the first "{}": "failed ({})" with status 5 reads "failed
    // (5)". A text without the mark is used as it is.
    if (auto at = message.find("{}"); at != std::string::npos) message.replace(at, 2, std::to_string(status));
    return core::err(message);
}

// One JSON value, nothing but white space after it, and no member named twice
// in any object.
std::optional<json> parse_strict(std::string_view text) {
    auto parsed = core::parse_json(text);
    // With a repeated member it would be unclear which value counts, so the text is treated as
    // unreadable.
    if (!parsed || parsed->repeated_member) return std::nullopt;
    return std::move(parsed->document);
}

// False for an absent member and for one that is not a string, null included; `out` then keeps its
// value.
bool read_string(const json& object, const char* name, std::string& out) {
    auto it = object.find(name);
    if (it == object.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

bool read_int64(const json& value, std::int64_t& out) {
    const auto n = core::json_int64(value);
    if (n) out = *n;
    return n.has_value();
}

// Has no general body: a record type needs its own specialisation below before load can be used
// with it.
template <class T>
std::optional<T> decode(const json& value);

template <>
std::optional<Session> decode<Session>(const json& value) {
    Session s;
    if (!value.is_object() || !read_string(value, "access_token", s.access_token)) return std::nullopt;
    return s;
}

template <>
std::optional<SavedCredentials> decode<SavedCredentials>(const json& value) {
    SavedCredentials c;
    if (!value.is_object() || !read_string(value, "email", c.email) || !read_string(value, "password", c.password))
        return std::nullopt;
    return c;
}

template <>
std::optional<ProvisionedKey> decode<ProvisionedKey>(const json& value) {
    ProvisionedKey k;
    if (!value.is_object()) return std::nullopt;
    auto id = value.find("id");
    // The id must be present and fit a signed 64-bit integer.
    if (id == value.end() || !read_int64(*id, k.id)) return std::nullopt;
    if (!read_string(value, "secret", k.secret)) return std::nullopt;
    // Required, but null is a value.
    auto group = value.find("group_id");
    // An absent group_id means a damaged record, while null means a key without a group. encode
    // writes the null, so such a key survives being saved and loaded.
    if (group == value.end()) return std::nullopt;
    if (!group->is_null()) {
        std::int64_t g = 0;
        if (!read_int64(*group, g)) return std::nullopt;
        k.group_id = g;
    }
    return k;
}

// The member names written by the encode functions must match those the decode functions look up,
// or saved items would be reported as corrupt.
ordered_json encode(const Session& s) { return ordered_json{{"access_token", s.access_token}}; }
// Kept in the keychain in the form the page gets.
ordered_json encode(const SavedCredentials& c) { return c; }
ordered_json encode(const ProvisionedKey& k) {
    ordered_json j{{"id", k.id}, {"secret", k.secret}};
    j["group_id"] = k.group_id ? ordered_json(*k.group_id) : ordered_json(nullptr);
    return j;
}

}  // namespace

template <class T>
core::Result<std::optional<T>> load(core::os::Keychain& keychain, std::string_view item) {
    std::string data;
    const std::int32_t status = keychain.copy_matching(kService, item, data);
    // Tested before other statuses, because an item that was never saved is an ordinary state and
    // not a failure.
    if (status == core::os::Keychain::kItemNotFound) return std::optional<T>();
    if (status != core::os::Keychain::kSuccess)
        return keychain_error(keychain.texts(), keychain.texts().read_failed, status);
    // Larger than any record of ours: not decoded, and nothing of it used.
    if (data.size() > core::os::Keychain::kMaxItemBytes) return core::err(kCorrupt);
    // Broken JSON and valid JSON of the wrong shape give the same error, since the remedy for the
    // user is the same: sign in again.
    auto value = parse_strict(data);
    if (!value) return core::err(kCorrupt);
    auto record = decode<T>(*value);
    if (!record) return core::err(kCorrupt);
    return std::optional<T>(std::move(*record));
}

template <class T>
core::Result<void> save(core::os::Keychain& keychain, std::string_view item, const T& record) {
    std::string data;
    try {
        data = encode(record).dump();  // compact; throws on text that is not UTF-8
    } catch (const nlohmann::json::exception&) {
        return core::err(kCannotEncode);
    }
    // What would be refused when read back is not stored.
    if (data.size() > core::os::Keychain::kMaxItemBytes) return core::err(kCannotEncode);
    std::int32_t status = keychain.add(kService, item, data);
    // add does not overwrite, so an existing item is reported as a duplicate and then updated. The
    // status tested below is that of the last call made.
    if (status == core::os::Keychain::kDuplicateItem) status = keychain.update(kService, item, data);
    if (status != core::os::Keychain::kSuccess)
        return keychain_error(keychain.texts(), keychain.texts().save_failed, status);
    return {};
}

core::Result<void> remove(core::os::Keychain& keychain, std::string_view item) {
    const std::int32_t status = keychain.remove(kService, item);
    // An absent item is already in the wanted state, so removing twice succeeds.
    if (status == core::os::Keychain::kSuccess || status == core::os::Keychain::kItemNotFound) return {};
    return keychain_error(keychain.texts(), keychain.texts().remove_failed, status);
}

core::Result<void> clear_saved_credentials(core::os::Keychain& keychain) { return remove(keychain, kCredentialsItem); }

std::string claude_previous_item(std::string_view canonical_path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string item = std::string(kClaudePreviousItem) + ":";
    for (std::size_t pos = 0; pos < canonical_path.size();) {
        const auto decoded = core::text::decode_at(canonical_path, pos);
        const auto c = decoded.code_point;
        if (c && *c >= 0x20 && *c != 0x7F && *c != '%') {
            item.append(canonical_path.substr(pos, decoded.length));
        } else {
            for (std::size_t i = 0; i < decoded.length; ++i) {
                const auto byte = static_cast<unsigned char>(canonical_path[pos + i]);
                item += '%';
                item += kHex[byte >> 4];
                item += kHex[byte & 0xF];
            }
        }
        pos += decoded.length;
    }
    return item;
}

namespace {

// The record in `data`, by the rules every stored one is read by; none when
// it is not one or passes a bound.
std::optional<ClaudePrevious> decode_claude_previous(std::string_view data, const ReadRecordJson& read_json) {
    if (data.size() > kMaxClaudePreviousBytes) return std::nullopt;
    core::JsonLimits limits;
    limits.max_nesting = kMaxClaudePreviousNesting;
    auto parsed = core::parse_json(data, limits);
    if (!parsed || parsed->repeated_member || parsed->too_deep || !parsed->document.is_object()) return std::nullopt;
    json value = std::move(parsed->document);
    auto had_env = value.find("had_env");
    auto env = value.find("env");
    if (had_env == value.end() || !had_env->is_boolean() || env == value.end() || !env->is_object())
        return std::nullopt;
    if (read_json) {
        // The same text again, read by the caller's rules: only its numbers
        // stand apart from what was checked above.
        auto again = read_json(data);
        if (!again || !again->is_object()) return std::nullopt;
        value = std::move(*again);
        env = value.find("env");
        if (env == value.end() || !env->is_object()) return std::nullopt;
    }
    ClaudePrevious record;
    record.had_env = value.at("had_env").get<bool>();
    record.env = *env;
    if (auto model = value.find("model"); model != value.end()) record.model = *model;
    return record;
}

}  // namespace

core::Result<std::optional<ClaudePrevious>> load_claude_previous(core::os::Keychain& keychain, std::string_view item,
                                                                 const ReadRecordJson& read_json) {
    std::string data;
    const std::int32_t status = keychain.copy_matching(kService, item, data);
    if (status == core::os::Keychain::kItemNotFound) return std::optional<ClaudePrevious>();
    if (status != core::os::Keychain::kSuccess)
        return keychain_error(keychain.texts(), keychain.texts().read_failed, status);
    auto record = decode_claude_previous(data, read_json);
    if (!record) return core::err(kClaudePreviousDamaged);
    return std::optional<ClaudePrevious>(std::move(*record));
}

core::Result<void> save_claude_previous(core::os::Keychain& keychain, std::string_view item,
                                        const ClaudePrevious& record, const SpellRecord& spell) {
    json j{{"had_env", record.had_env}, {"env", record.env}};
    if (record.model) j["model"] = *record.model;
    std::string data;
    try {
        data = j.dump();
    } catch (const nlohmann::json::exception&) {
        return core::err(kCannotEncode);
    }
    if (spell) {
        auto spelled = spell(data);
        if (!spelled) return core::err(kCannotEncode);
        data = std::move(*spelled);
    }
    // What would be refused when read back is not stored: the file it came
    // from could never get it back.
    if (!decode_claude_previous(data, {})) return core::err(kClaudePreviousTooLarge);
    std::int32_t status = keychain.add(kService, item, data);
    if (status == core::os::Keychain::kDuplicateItem) status = keychain.update(kService, item, data);
    if (status != core::os::Keychain::kSuccess)
        return keychain_error(keychain.texts(), keychain.texts().save_failed, status);
    return {};
}

// The bodies of load and save are only in this file, so other files can link just to the types
// listed here. A new record type needs a line for load and one for save, besides its decode and
// encode.
template core::Result<std::optional<Session>> load<Session>(core::os::Keychain&, std::string_view);
template core::Result<std::optional<SavedCredentials>> load<SavedCredentials>(core::os::Keychain&, std::string_view);
template core::Result<std::optional<ProvisionedKey>> load<ProvisionedKey>(core::os::Keychain&, std::string_view);
template core::Result<void> save<Session>(core::os::Keychain&, std::string_view, const Session&);
template core::Result<void> save<SavedCredentials>(core::os::Keychain&, std::string_view, const SavedCredentials&);
template core::Result<void> save<ProvisionedKey>(core::os::Keychain&, std::string_view, const ProvisionedKey&);

}  // namespace tandrel::relay::storage

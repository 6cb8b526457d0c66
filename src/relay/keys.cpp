/*
 * Lists, checks and picks the relay account's API keys for one group, and creates a key when the
 * group has none to reuse. Whatever the relay answers is checked again here: usable_for_group
 * decides on group, status, quota and expiry, the last through a strict RFC 3339 reader. The two
 * resolvers confirm that the group is offered for the platform and hand out the full key. The two
 * listing commands copy the token from AppState and make a client of their own; the key listing
 * shows only masked previews.
 */
#include "relay/keys.hpp"

#include <array>
#include <chrono>

#include "core/text.hpp"
#include "relay/http.hpp"

namespace tandrel::relay {

namespace {

constexpr std::string_view kGroupNotOffered = "所选分组不可用或不支持当前客户端，请重新加载分组。";
constexpr std::string_view kInvalidKey = "请选择有效的 API 密钥。";
constexpr std::string_view kKeyNotUsable = "所选密钥不属于当前分组或已不可用，请重新加载密钥。";
constexpr std::string_view kCreatedNotUsable = "新建密钥不可用，请重新加载密钥后重试。";
constexpr std::string_view kMask = "\u2022\u2022\u2022\u2022";
constexpr std::string_view kPageSize = "100";
// A million keys at 100 a page: any "pages" beyond is no listing of a real
// account, and fetching it would never end.
constexpr std::uint64_t kMaxPages = 10000;
// What a listing reads across its pages, kept or skipped: ten thousand keys
// of a real account take about 4 MB. A listing that brings more is no real
// account's; kept, it would grow with every page, and skipped (keys too long
// to be usable, say) it would be fetched for ever.
constexpr std::size_t kMaxListingBytes = std::size_t{16} << 20;

// The record's own size counts besides its texts, so even keys with empty texts use up the
// listing's bound.
std::size_t listed_size(const ApiKey& key) {
    return sizeof key + key.key.size() + key.name.size() + key.status.size() +
           (key.expires_at ? key.expires_at->size() : 0);
}

// Folds only A to Z and compares other bytes exactly, so the result does not hang on the locale.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// ---- RFC 3339 ----------------------------------------------------------------

bool read_digits(std::string_view s, std::size_t& pos, std::size_t count, int& out) {
    // Takes exactly `count` digits, with no sign or space. On failure neither `pos` nor `out` has
    // changed.
    if (pos + count > s.size()) return false;
    int v = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const char c = s[pos + i];
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    pos += count;
    out = v;
    return true;
}

// One character out of `choices`, so "Tt" accepts either letter; `pos` moves only on a match.
bool expect(std::string_view s, std::size_t& pos, std::string_view choices) {
    if (pos >= s.size() || choices.find(s[pos]) == std::string_view::npos) return false;
    ++pos;
    return true;
}

}  // namespace

// Rounds down rather than towards zero, which keeps the nanoseconds from 0 to 999999999 even for a
// clock set before 1970: -0.25 s becomes second -1 and 750000000 ns.
Instant now_utc() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
    return {seconds.count(),
            static_cast<std::int32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds).count())};
}

std::optional<Instant> parse_rfc3339(std::string_view s) {
    using namespace std::chrono;
    std::size_t pos = 0;
    int year, month, day, hour, minute, second;
    if (!read_digits(s, pos, 4, year) || !expect(s, pos, "-") || !read_digits(s, pos, 2, month) ||
        !expect(s, pos, "-") || !read_digits(s, pos, 2, day) || !expect(s, pos, "Tt") ||
        !read_digits(s, pos, 2, hour) || !expect(s, pos, ":") || !read_digits(s, pos, 2, minute) ||
        !expect(s, pos, ":") || !read_digits(s, pos, 2, second))
        return std::nullopt;
    const year_month_day date{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                              std::chrono::day{static_cast<unsigned>(day)}};
    // A leap second (":60") is accepted and counts as the next second.
    if (!date.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;

    std::int32_t nanos = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        const std::size_t first = pos;
        // The weight of the first fraction digit in nanoseconds: ".25" gives 2 * 100000000 + 5 *
        // 10000000 = 250000000. After nine digits the division leaves 0, so a longer fraction
        // cannot overflow the sum.
        std::int32_t scale = 100000000;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            nanos += (s[pos] - '0') * scale;  // digits past the ninth are below a nanosecond
            scale /= 10;
            ++pos;
        }
        // A point with no digit after it is refused.
        if (pos == first) return std::nullopt;
    }

    std::int64_t offset = 0;
    if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
        ++pos;
    } else {
        // The zone is required: a time without "Z" or an offset names no instant.
        if (pos >= s.size() || (s[pos] != '+' && s[pos] != '-')) return std::nullopt;
        const int sign = s[pos] == '-' ? -1 : 1;
        ++pos;
        int oh, om;
        if (!read_digits(s, pos, 2, oh) || !expect(s, pos, ":") || !read_digits(s, pos, 2, om) || oh > 23 || om > 59)
            return std::nullopt;
        offset = sign * (oh * 3600 + om * 60);
    }
    // Text left over after the zone makes the whole value unreadable.
    if (pos != s.size()) return std::nullopt;

    // The offset is subtracted to reach UTC: for "2024-01-01T08:00:00+08:00", 19723 days and 28800
    // s less an offset of 28800 s give 1704067200, midnight UTC.
    const std::int64_t days = sys_days(date).time_since_epoch().count();
    return Instant{days * 86400 + hour * 3600 + minute * 60 + second - offset, nanos};
}

bool usable_for_group(const ApiKey& key, std::int64_t group) { return usable_for_group(key, group, now_utc()); }

// Every test must pass, and a key without a group fits none. Taking `now` as an argument makes the
// answer depend on the arguments alone; the overload above reads the clock on each call.
bool usable_for_group(const ApiKey& key, std::int64_t group, Instant now) {
    if (key.id <= 0) return false;
    if (!key.group_id || *key.group_id != group) return false;
    if (key.status != "active") return false;
    if (core::text::is_blank(key.key) || key.key.size() > kMaxKeyBytes) return false;
    // A quota of zero or less sets no limit. With a quota of 10, a key that has used 10 is spent,
    // while one with quota 0 passes whatever it has used.
    if (!(key.quota <= 0 || key.quota > key.quota_used)) return false;
    if (key.expires_at) {
        // An expiry that cannot be read counts as expired, and so does one equal to `now`.
        const auto expiry = parse_rfc3339(*key.expires_at);
        if (!expiry || !(*expiry > now)) return false;
    }
    return true;
}

AvailableKey available(const ApiKey& key) {
    // The byte offsets of the last four code points, and how many there are.
    std::array<std::size_t, 4> last{};
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < key.key.size(); ++count) {
        // A ring of four offsets, each new one overwriting the oldest. After ten code points, slot
        // 10 % 4 = 2 holds the oldest one left, that of the seventh, so the text from there on is
        // the last four.
        last[count % last.size()] = pos;
        core::text::next_code_point(key.key, pos);
    }
    std::string preview(kMask);
    // Keys of eight code points or fewer show the mask alone, so a preview never gives away half
    // of a key or more. The cut falls on the start of a code point and cannot split a character.
    if (count > 8) preview += key.key.substr(last[count % last.size()]);
    return AvailableKey{key.id, key.name, std::move(preview)};
}

// Goes through available(), so the full key text never enters the listing.
ListedKey listed(const ApiKey& key) {
    AvailableKey shown = available(key);
    return ListedKey{shown.id, std::move(shown.name), std::move(shown.preview), key.quota, key.quota_used,
                     key.expires_at};
}

// Reads page after page and keeps the usable keys in the relay's order. An error on any page
// discards what was gathered, so a caller never takes a partial list for a whole one.
core::Result<std::vector<ApiKey>> get_group_keys(HttpClient& client, const std::string& token, std::int64_t group) {
    std::vector<ApiKey> keys;
    std::size_t kept = 0;
    for (std::uint64_t page = 1;; ++page) {
        Request request;
        request.method = "GET";
        request.path = "/keys";
        request.token = token;
        request.query = {{"page", std::to_string(page)},
                         {"page_size", std::string(kPageSize)},
                         {"group_id", std::to_string(group)}};
        auto answer = request_json<KeyPage>(client, request);
        if (!answer) return std::unexpected(answer.error());
        // Checked on every page, since each answer brings its own "pages" and the loop goes by the
        // latest.
        if (answer->pages > kMaxPages) return core::err(kUnrecognised);
        for (auto& key : answer->items) {
            // Counted before the filter below, so that skipped keys use up the bound too.
            kept += listed_size(key);
            if (kept > kMaxListingBytes) return core::err(kUnrecognised);
            // The query already names the group, but the relay's filtering is not relied on, and
            // it says nothing of status, quota or expiry.
            if (!usable_for_group(key, group)) continue;
            keys.push_back(std::move(key));
        }
        // With "pages" at 0, as an empty listing may report, this ends after the first request.
        if (page >= answer->pages) return keys;
    }
}

namespace {

// The group is one the account may use for `platform`.
core::Result<void> check_group_offered(HttpClient& client, const std::string& token, std::string_view platform,
                                       std::int64_t group) {
    Request groups_request;
    groups_request.method = "GET";
    groups_request.path = "/groups/available";
    groups_request.token = token;
    auto groups = request_json<std::vector<AvailableGroup>>(client, groups_request);
    if (!groups) return std::unexpected(groups.error());
    // The id alone is not enough: the group's platform must match too, with white space around the
    // relay's text ignored. `platform` itself is compared untrimmed.
    for (const auto& g : *groups)
        if (g.id == group && equal_ignoring_ascii_case(core::text::trim_white_space(g.platform), platform)) return {};
    return core::err(kGroupNotOffered);
}

core::Result<ApiKey> get_key(HttpClient& client, const std::string& token, std::int64_t key_id) {
    // Refused before any request is sent.
    if (key_id < 1) return core::err(kInvalidKey);
    Request key_request;
    key_request.method = "GET";
    key_request.path = "/keys/" + std::to_string(key_id);
    key_request.token = token;
    auto key = request_json<ApiKey>(client, key_request);
    // An answer about another key must not pass for the one asked for. A failed request falls
    // through and returns its own error.
    if (key && key->id != key_id) return core::err(kKeyNotUsable);
    return key;
}

}  // namespace

core::Result<ApiKey> resolve_account_key(HttpClient& client, const std::string& token, std::string_view platform,
                                         std::int64_t key_id) {
    auto key = get_key(client, token, key_id);
    if (!key) return key;
    if (!key->group_id) return core::err(kKeyNotUsable);
    // The key's own group is the one checked, as the caller names none. This comes before the
    // usability test, so a key in a group no longer offered gets the message about the group even
    // if it has expired as well.
    if (auto offered = check_group_offered(client, token, platform, *key->group_id); !offered)
        return std::unexpected(offered.error());
    if (!usable_for_group(*key, *key->group_id)) return core::err(kKeyNotUsable);
    return key;
}

core::Result<ResolvedKey> resolve_group_key(HttpClient& client, const std::string& token, std::string_view platform,
                                      std::int64_t group, std::optional<std::int64_t> key_id) {
    if (group < 1) return core::err(kInvalidGroup);
    if (auto offered = check_group_offered(client, token, platform, group); !offered)
        return std::unexpected(offered.error());

    // A key the caller names is used or refused; no other key is put in its place and none is
    // created.
    if (key_id) {
        auto key = get_key(client, token, *key_id);
        if (!key) return std::unexpected(key.error());
        if (!usable_for_group(*key, group)) return core::err(kKeyNotUsable);
        return ResolvedKey{std::move(*key), false};
    }

    // A failed listing ends here instead of going on to create, which could add a second key of
    // the same name.
    auto keys = get_group_keys(client, token, group);
    if (!keys) return std::unexpected(keys.error());
    // The listing holds usable keys only, so an expired or spent key of this name is passed over
    // and a new one is made.
    for (auto& key : *keys)
        if (key.name == kCreatedKeyName) return ResolvedKey{std::move(key), false};

    Request create;
    create.method = "POST";
    create.path = "/keys";
    create.token = token;
    create.body = to_body(CreateKeyRequest{std::string(kCreatedKeyName), group});
    auto created = request_json<ApiKey>(client, create);
    if (!created) return std::unexpected(created.error());
    // A key the service made but that cannot be used stays there; the user
    // reloads and tries again.
    if (!usable_for_group(*created, group)) return core::err(kCreatedNotUsable);
    // The flag is true only on this path, where the key was made by this call.
    return ResolvedKey{std::move(*created), true};
}

core::Result<std::vector<AvailableGroup>> list_available_groups(const core::Services& sv, core::AppState& state) {
    // A copy of the token serves the whole command, so no reference into the shared state is held
    // during the request.
    auto token = state.copy_token();
    if (!token) return std::unexpected(token.error());
    HttpClient client(sv.settings);
    Request request;
    request.method = "GET";
    request.path = "/groups/available";
    request.token = *token;
    return request_json<std::vector<AvailableGroup>>(client, request);
}

core::Result<std::vector<ListedKey>> list_group_keys(const core::Services& sv, core::AppState& state,
                                                     const GroupArgs& args) {
    const std::int64_t group_id = args.group_id;
    // Checked first, so a bad id is reported even when there is no token.
    if (group_id < 1) return core::err(kInvalidGroup);
    auto token = state.copy_token();
    if (!token) return std::unexpected(token.error());
    HttpClient client(sv.settings);
    auto keys = get_group_keys(client, *token, group_id);
    if (!keys) return std::unexpected(keys.error());
    std::vector<ListedKey> entries;
    entries.reserve(keys->size());
    // From here on only masked entries remain; the full keys end with this function.
    for (const auto& key : *keys) entries.push_back(listed(key));
    return entries;
}

}  // namespace tandrel::relay

#pragma once
// Key groups and keys.
#include <cstddef>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_state.hpp"
#include "core/message.hpp"
#include "core/record.hpp"
#include "core/services.hpp"
#include "relay/records.hpp"

namespace tandrel::relay {

class HttpClient;

inline constexpr std::string_view kPlatformOpenAI = "openai";
inline constexpr std::string_view kPlatformAnthropic = "anthropic";
// Name of the keys this program creates.
inline constexpr std::string_view kCreatedKeyName = "Nurelo";
// A group id that no relay hands out (every caller that takes one says so alike).
inline constexpr std::string_view kInvalidGroup = "请选择有效的密钥分组。";

struct ResolvedKey {
    ApiKey key;
    bool key_created = false;
};

// An absolute instant: seconds since the Unix epoch and nanoseconds within
// the second. Every RFC 3339 year (0000-9999) fits, which a single count of
// nanoseconds in 64 bits would not ("9999-12-31T23:59:59Z" is a common
// "never").
struct Instant {
    std::int64_t seconds = 0;
    std::int32_t nanos = 0;
    auto operator<=>(const Instant&) const = default;
};

Instant now_utc();
// "2025-01-02T03:04:05.123456789+08:00" or "...Z"; anything else is none.
std::optional<Instant> parse_rfc3339(std::string_view text);

// A real key is well under a few hundred bytes; one longer than this is not
// one, and written into a client's file it would only bloat it.
inline constexpr std::size_t kMaxKeyBytes = 4096;

bool usable_for_group(const ApiKey& key, std::int64_t group);
// The same, against a given current time.
bool usable_for_group(const ApiKey& key, std::int64_t group, Instant now);
AvailableKey available(const ApiKey& key);
// `available` of the key, with its limit, spending and expiry.
ListedKey listed(const ApiKey& key);
core::Result<std::vector<ApiKey>> get_group_keys(HttpClient& client, const std::string& token, std::int64_t group);
core::Result<ResolvedKey> resolve_group_key(HttpClient& client, const std::string& token, std::string_view platform,
                                      std::int64_t group, std::optional<std::int64_t> key_id);

// One key of the account by its id, for a client of `platform`: its group
// must be offered for the platform and the key usable in it; the messages
// are resolve_group_key's.
core::Result<ApiKey> resolve_account_key(HttpClient& client, const std::string& token, std::string_view platform,
                                         std::int64_t key_id);

core::Result<std::vector<AvailableGroup>> list_available_groups(const core::Services& sv, core::AppState& state);
struct GroupArgs {
    std::int64_t group_id = 0;
};
constexpr auto describe(std::type_identity<GroupArgs>) {
    return core::record("GroupArgs", core::field("groupId", &GroupArgs::group_id));
}

core::Result<std::vector<ListedKey>> list_group_keys(const core::Services& sv, core::AppState& state,
                                                     const GroupArgs& args);

}  // namespace tandrel::relay

#pragma once
// Key groups and keys.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.hpp"
#include "app/message.hpp"
#include "app/services.hpp"
#include "relay/records.hpp"

namespace tandrel::relay {

class HttpClient;

inline constexpr std::string_view kPlatformOpenAI = "openai";
inline constexpr std::string_view kPlatformAnthropic = "anthropic";

struct ResolvedKey {
    ApiKey key;
    bool key_created = false;
};

bool usable_for_group(const ApiKey& key, std::int64_t group);
AvailableKey available(const ApiKey& key);
Result<std::vector<ApiKey>> get_group_keys(HttpClient& client, const std::string& token, std::int64_t group);
Result<ResolvedKey> resolve_group_key(HttpClient& client, const std::string& token, std::string_view platform,
                                      std::int64_t group, std::optional<std::int64_t> key_id);

Result<std::vector<AvailableGroup>> list_available_groups(const Services& sv, AppState& state);
Result<std::vector<AvailableKey>> list_group_keys(const Services& sv, AppState& state, std::int64_t group_id);

}  // namespace tandrel::relay

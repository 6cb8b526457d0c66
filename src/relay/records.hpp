#pragma once
// Records exchanged with the relay service and handed to the page. Members of
// records that cross to the page are written in the order declared here.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace tandrel::relay {

using ordered_json = nlohmann::ordered_json;

struct Account {
    std::string email;
    double balance = 0;
};

struct LoginResponse {
    std::string access_token;
};

struct AvailableGroup {
    std::int64_t id = 0;
    std::string name;
    std::string platform;
};

struct ApiKey {
    std::int64_t id = 0;
    std::string key;
    std::string name;
    std::optional<std::int64_t> group_id;
    std::string status;
    std::optional<std::string> expires_at;
    double quota = 0;
    double quota_used = 0;
};

struct KeyPage {
    std::vector<ApiKey> items;
    std::uint64_t pages = 0;
};

struct AvailableKey {
    std::int64_t id = 0;
    std::string name;
    std::string preview;
};

struct CreateKeyRequest {
    std::string name;
    std::int64_t group_id = 0;
};

void to_json(ordered_json& j, const Account& a);
void to_json(ordered_json& j, const AvailableGroup& g);
void to_json(ordered_json& j, const AvailableKey& k);

}  // namespace tandrel::relay

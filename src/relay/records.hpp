#pragma once
// Records exchanged with the relay service and handed to the page. Members of
// records that cross to the page are written in the order declared here.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/record.hpp"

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

// An element of the list_group_keys answer: the key as shown, then its
// limit, what it has spent and its expiry, as the relay gave them.
struct ListedKey {
    std::int64_t id = 0;
    std::string name;
    std::string preview;
    double quota = 0;
    double quota_used = 0;
    std::optional<std::string> expires_at;
};

struct CreateKeyRequest {
    std::string name;
    std::int64_t group_id = 0;
};

struct LoginRequest {
    std::string email;
    std::string password;
};

// Payload decoders. Members not named in a record are ignored; a missing
// required member or one of the wrong JSON type fails (false). An object that
// names a member twice never decodes: the relay client's parser turns it into
// a value no decoder accepts. Texts are moved out of `j` into the record, so
// a large answer is not held twice; what is left of `j` is of no use.
bool decode_payload(nlohmann::json& j, Account& out);
bool decode_payload(nlohmann::json& j, LoginResponse& out);
bool decode_payload(nlohmann::json& j, AvailableGroup& out);
bool decode_payload(nlohmann::json& j, std::vector<AvailableGroup>& out);
bool decode_payload(nlohmann::json& j, ApiKey& out);
bool decode_payload(nlohmann::json& j, KeyPage& out);

// Request bodies: compact JSON, members in the order declared above.
std::string to_body(const LoginRequest& r);
std::string to_body(const CreateKeyRequest& r);

// The members handed to the page, in their order.
constexpr auto describe(std::type_identity<Account>) {
    return core::record("Account", core::field("email", &Account::email), core::field("balance", &Account::balance));
}
constexpr auto describe(std::type_identity<AvailableGroup>) {
    return core::record("AvailableGroup", core::field("id", &AvailableGroup::id),
                        core::field("name", &AvailableGroup::name), core::field("platform", &AvailableGroup::platform));
}
constexpr auto describe(std::type_identity<AvailableKey>) {
    return core::record("AvailableKey", core::field("id", &AvailableKey::id), core::field("name", &AvailableKey::name),
                        core::field("preview", &AvailableKey::preview));
}
// A figure that JSON cannot carry (the relay's text overflowed) goes as null.
constexpr auto describe(std::type_identity<ListedKey>) {
    return core::record("ListedKey", core::field("id", &ListedKey::id), core::field("name", &ListedKey::name),
                        core::field("preview", &ListedKey::preview), core::field("quota", &ListedKey::quota),
                        core::field("quota_used", &ListedKey::quota_used),
                        core::field("expires_at", &ListedKey::expires_at));
}

}  // namespace tandrel::relay

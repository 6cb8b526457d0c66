#pragma once
// The relay step both client commands take before they write a client's
// files: the account (for its balance) and the group's key, chosen or
// created, with the form the page may show.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/message.hpp"
#include "relay/http.hpp"
#include "relay/keys.hpp"
#include "relay/records.hpp"
#include "relay/session.hpp"

namespace tandrel::clients {

struct RelayKey {
    double balance = 0;         // the account's, as fetched in this run
    relay::ApiKey key;          // with its secret, for the client's files only
    bool created = false;       // made for this run
    relay::AvailableKey shown;  // what the answer shows of it
};

// `http` is the command's own client: it lives as long as the command.
inline core::Result<RelayKey> obtain_key(relay::HttpClient& http, const std::string& token, std::string_view platform,
                                         std::int64_t group_id, std::optional<std::int64_t> key_id) {
    auto account = relay::get_account(http, token);
    if (!account) return std::unexpected(account.error());
    auto resolved = relay::resolve_group_key(http, token, platform, group_id, key_id);
    if (!resolved) return std::unexpected(resolved.error());
    relay::AvailableKey shown = relay::available(resolved->key);
    return RelayKey{account->balance, std::move(resolved->key), resolved->key_created, std::move(shown)};
}

}  // namespace tandrel::clients

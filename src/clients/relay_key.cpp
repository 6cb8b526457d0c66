/*
 * Fetches the account first and resolves the group's key second, so a failed account request
 * returns before a key can be created; either error is passed on unchanged.
 */
#include "clients/relay_key.hpp"

#include <utility>

#include "relay/keys.hpp"
#include "relay/session.hpp"

namespace tandrel::clients {

core::Result<RelayKey> obtain_key(relay::HttpClient& http, const std::string& token, std::string_view platform,
                                  std::int64_t group_id, std::optional<std::int64_t> key_id) {
    auto account = relay::get_account(http, token);
    if (!account) return std::unexpected(account.error());
    auto resolved = relay::resolve_group_key(http, token, platform, group_id, key_id);
    if (!resolved) return std::unexpected(resolved.error());
    // The form to show must be taken before the next line moves the key away.
    relay::AvailableKey shown = relay::available(resolved->key);
    return RelayKey{account->balance, std::move(resolved->key), resolved->key_created, std::move(shown)};
}

}  // namespace tandrel::clients

#pragma once
// The relay step both client commands take before they write a client's
// files: the account (for its balance) and the group's key, chosen or
// created, with the form the page may show.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/message.hpp"
#include "relay/http.hpp"
#include "relay/records.hpp"

namespace tandrel::clients {

struct RelayKey {
    double balance = 0;         // the account's, as fetched in this run
    relay::ApiKey key;          // with its secret, for the client's files only
    bool created = false;       // made for this run
    relay::AvailableKey shown;  // what the answer shows of it
};

// `http` is the command's own client: it lives as long as the command.
core::Result<RelayKey> obtain_key(relay::HttpClient& http, const std::string& token, std::string_view platform,
                                  std::int64_t group_id, std::optional<std::int64_t> key_id);

}  // namespace tandrel::clients

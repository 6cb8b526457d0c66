#pragma once
// What a refresh finds: the account, and the key each client the program set
// up uses now with what it has left; and how the panel's menu words them.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/event_table.hpp"
#include "relay/keys.hpp"
#include "relay/records.hpp"

namespace tandrel::app {

// One client's key as a refresh found it: the record its event carries,
// and the key's masked form, which stays known when the relay has lost the
// key (the event's `key` is then none).
struct ClientFigures {
    ClientKey key;
    std::string preview;
};

struct Figures {
    relay::Account account;
    std::vector<ClientFigures> clients;  // Codex first, then Claude Code; a client not set up has none
    std::int64_t taken_at = 0;    // when the relay gave them, seconds since the epoch
};

// A platform's client as the page names its tab: "ChatGPT" for "openai",
// "Claude Code" for "anthropic".
std::string_view client_label(std::string_view platform);

// "余额 US$1,234.50"
std::string balance_line(double balance);
// "ChatGPT ••••a101：已用 US$8.20 / 额度 US$50.00", or "…：密钥已不可用".
std::string client_line(const ClientFigures& client, relay::Instant now);

}  // namespace tandrel::app

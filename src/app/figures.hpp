#pragma once
// What a refresh finds: the account, and the key each client the program set
// up uses now with what it has left; and how the panel's menu words them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/record.hpp"
#include "relay/keys.hpp"
#include "relay/records.hpp"

namespace tandrel::app {

inline constexpr std::string_view kCodexClient = "codex";
inline constexpr std::string_view kClaudeClient = "claude";

struct ClientKey {
    std::string client;               // kCodexClient or kClaudeClient
    std::optional<std::int64_t> id;   // the key's id; none when the relay no longer has it
    std::string preview;              // masked as the key lists show it
    double quota = 0;                 // as the relay gave them; 0 when it no longer has the key
    double quota_used = 0;
    std::optional<std::string> expires_at;
    bool usable = false;              // by the rules a client action chooses keys by
};

constexpr auto describe(std::type_identity<ClientKey>) {
    return core::record("ClientKey", core::field("client", &ClientKey::client), core::field("id", &ClientKey::id),
                        core::field("preview", &ClientKey::preview), core::field("quota", &ClientKey::quota),
                        core::field("quota_used", &ClientKey::quota_used),
                        core::field("expires_at", &ClientKey::expires_at), core::field("usable", &ClientKey::usable));
}

struct Figures {
    relay::Account account;
    std::vector<ClientKey> keys;  // Codex first, then Claude Code; a client not set up has none
    std::int64_t taken_at = 0;    // when the relay gave them, seconds since the epoch
};

// The client as the page names its tab: "ChatGPT", "Claude Code".
std::string_view client_label(std::string_view client);

// "余额 US$1,234.50"
std::string balance_line(double balance);
// "ChatGPT ••••a101：已用 US$8.20 / 额度 US$50.00", or "…：密钥已不可用".
std::string client_line(const ClientKey& key, relay::Instant now);

}  // namespace tandrel::app

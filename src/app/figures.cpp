/*
 * Words the menu's balance line and client lines, leaving amounts and expiry to format_money and
 * key_line.
 */
#include "app/figures.hpp"

#include "app/key_line.hpp"

namespace tandrel::app {

std::string_view client_label(std::string_view platform) {
    return platform == relay::kPlatformAnthropic ? "Claude Code" : "ChatGPT";
}

std::string balance_line(double balance) { return "余额 " + format_money(balance); }

std::string client_line(const ClientFigures& client, relay::Instant now) {
    const std::string head = std::string(client_label(client.key.platform)) + " " + client.preview + "：";
    const auto& key = client.key.key;
    // An unusable key gets this text even if still listed; testing for none here lets the next
    // line dereference it.
    if (!client.key.usable || !key) return head + "密钥已不可用";
    return head + key_line(key->quota, key->quota_used, key->expires_at, now).text;
}

}  // namespace tandrel::app

/*
 * Turns one refresh's figures into alerts that fire once, when a condition starts. Each update
 * builds the full set of conditions that hold now, alerts those absent from the set kept by the
 * previous update, then keeps the new set in its place. The outcome therefore depends on earlier
 * updates and on any reset between them.
 */
#include "app/warnings.hpp"

#include <map>

#include "app/key_line.hpp"

namespace tandrel::app {

namespace {

constexpr std::int64_t kWeekSeconds = 7LL * 24 * 60 * 60;

// "ChatGPT 使用的密钥 ••••a101"
std::string whose(const ClientFigures& client) {
    return std::string(client_label(client.key.platform)) + " 使用的密钥 " + client.preview;
}

std::optional<relay::Instant> expiry_within_a_week(const relay::ListedKey& key, relay::Instant now) {
    const auto expiry = key.expires_at ? shown_expiry(*key.expires_at) : std::nullopt;
    // Strict at both ends: a key already expired gives nothing, and neither does one with exactly
    // 604800 seconds left, while 604799 does.
    if (expiry && *expiry > now && expiry->seconds - now.seconds < kWeekSeconds) return expiry;
    return std::nullopt;
}

}  // namespace

std::vector<Alert> Warnings::update(const Figures& figures, relay::Instant now, bool quiet) {
    // Each condition that holds now, by a name that stays the same while it
    // lasts (a client's key by its id, or its preview once the relay has lost it).
    std::map<std::string, Alert> holding;
    if (figures.account.balance < kLowBalance)
        holding["balance-low"] = {"balance-low", "Nurelo 余额不足",
                                  "账户余额为 " + format_money(figures.account.balance) + "，已低于 " +
                                      format_money(kLowBalance) + "，请及时充值。"};
    for (const ClientFigures& client : figures.clients) {
        const std::string& platform = client.key.platform;
        const auto& key = client.key.key;
        const std::string which = platform + ":" + (key ? std::to_string(key->id) : client.preview);
        // Skipping the rest leaves an unusable key with this one warning, and guarantees that the
        // checks below can dereference the key.
        if (!client.key.usable || !key) {
            holding["key-unusable:" + which] = {"key-unusable-" + platform, "密钥已不可用",
                                                whose(client) + " 已不可用，请打开 Nurelo 重新配置。"};
            continue;
        }
        if (nearly_spent(key->quota, key->quota_used))
            holding["key-low:" + which] = {"key-low-" + platform, "密钥额度即将用尽",
                                           whose(client) + " 已用 " + format_money(key->quota_used) + " / 额度 " +
                                               format_money(key->quota) + "，剩余不足 10%。"};
        if (const auto expiry = expiry_within_a_week(*key, now))
            holding["key-expiring:" + which] = {"key-expiring-" + platform, "密钥即将到期",
                                                whose(client) + " 将于 " + local_day(*expiry) + " 到期。"};
    }

    std::vector<Alert> alerts;
    std::set<std::string> now_active;
    for (auto& [condition, alert] : holding) {
        // Moving the alert leaves the map's key intact for the insert below, which runs even when
        // quiet, so a condition first seen quietly is not alerted later while it lasts.
        if (!quiet && !active_.contains(condition)) alerts.push_back(std::move(alert));
        now_active.insert(condition);
    }
    // Replaced, not merged: a condition missing from this refresh is forgotten and can alert
    // again.
    active_ = std::move(now_active);
    return alerts;
}

Alert Warnings::session_ended() { return {"session-ended", "Nurelo 登录会话已失效", "请打开 Nurelo 重新登录。"}; }

}  // namespace tandrel::app

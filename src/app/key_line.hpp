#pragma once
// The page's words for money and for what a key has left, written here too
// for the places outside the page (the panel's menu, notifications). The
// page (ui/src/format.ts, ui/src/key-limit.ts) and this file are held to the
// same table of cases (tests/fixtures/key-lines.json).
#include <optional>
#include <string>
#include <string_view>

#include "relay/keys.hpp"

namespace tandrel::app {

// US dollars by the zh-CN rules, as the page's Intl.NumberFormat writes them:
// 1234.5 is "US$1,234.50", -12.3 "-US$12.30". Like ICU, the number is taken
// at its shortest decimal form and rounded half away from zero (1.005 shows
// as "US$1.01").
std::string format_money(double amount);

// A key's limit or spending as the page reads it: a finite figure from 0 to a
// billion, else none ("额度不限" rather than a figure no real key has).
std::optional<double> key_figure(double value);

// The expiry as the page reads it (an RFC 3339 date-time with offset, at
// most nine digits of fraction, a leap second read as :59); none where the
// page shows no date.
std::optional<relay::Instant> shown_expiry(std::string_view text);
// The day of `at` in the local time zone: "2027-03-15".
std::string local_day(relay::Instant at);

struct KeyLine {
    std::string text;      // "已用 US$8.20 / 额度 US$50.00 · 2099-12-31 到期"
    bool warning = false;  // less than 10 % of a limit left, or it expires within 7 days
};

KeyLine key_line(double quota, double quota_used, const std::optional<std::string>& expires_at, relay::Instant now);

// Less than 10 % of a limited key's quota is left.
bool nearly_spent(double quota, double quota_used);

}  // namespace tandrel::app

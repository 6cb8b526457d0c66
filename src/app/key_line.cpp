/*
 * Words what a key has used and when it expires, and decides whether that deserves a warning.
 * key_line passes the figures through key_figure, writes amounts with format_money, and adds the
 * day that shown_expiry and local_day work out. Amounts are rounded on their decimal digits, days
 * are in the machine's time zone, and the present time is handed in by the caller.
 */
#include "app/key_line.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <ctime>

namespace tandrel::app {

namespace {

constexpr double kMaxFigure = 1e9;
constexpr std::int64_t kWeekMs = 7LL * 24 * 60 * 60 * 1000;

// One added to a decimal number written in digits.
void increment(std::string& digits) {
    // Carries from the right: "199" becomes "200", and "99" turns to "00" and then gains a leading
    // 1.
    for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
        if (*it != '9') {
            ++*it;
            return;
        }
        *it = '0';
    }
    digits.insert(digits.begin(), '1');
}

// The amount in cents, as decimal digits: its shortest decimal form rounded
// half away from zero to two places.
std::string cents_of(double magnitude) {
    // Working on the shortest text avoids binary error: 1.005 gives digits "1005" and exponent 0,
    // so three are kept, the next is 5, and the result is "101". Multiplying by 100 would fall
    // just short of 100.5.
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, magnitude, std::chars_format::scientific);
    if (ec != std::errc()) return "0";
    const std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
    const auto e = text.find('e');
    std::string digits;
    for (char c : text.substr(0, e))
        if (c != '.') digits += c;
    int exponent = 0;
    // from_chars takes a minus sign but no plus, so a plus is skipped.
    std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), exponent);
    // The digits are d.ddd × 10^exponent; cents keep the first `kept` of them.
    const long kept = static_cast<long>(exponent) + 1 + 2;
    const auto n = static_cast<long>(digits.size());
    // Too few digits are filled with zeros: 8.2 gives "82", three are kept, hence "820".
    if (kept >= n) return digits + std::string(static_cast<std::size_t>(kept - n), '0');
    // Below 0.001 nothing can round up to a cent. With `kept` at 0 it still can: 0.006 becomes
    // "1".
    if (kept < 0) return "0";
    const bool up = digits[static_cast<std::size_t>(kept)] >= '5';
    std::string cents = kept == 0 ? "0" : digits.substr(0, static_cast<std::size_t>(kept));
    if (up) increment(cents);
    return cents;
}

std::string grouped(std::string_view whole) {
    std::string out;
    for (std::size_t i = 0; i < whole.size(); ++i) {
        // A comma goes where the digits left are a multiple of three: "1234" becomes "1,234".
        if (i > 0 && (whole.size() - i) % 3 == 0) out += ',';
        out += whole[i];
    }
    return out;
}

std::int64_t millis(relay::Instant at) { return at.seconds * 1000 + at.nanos / 1'000'000; }

}  // namespace

std::string format_money(double amount) {
    const std::string sign = std::signbit(amount) ? "-" : "";
    // The sign bit also marks negative zero and amounts that round to it, so -0.001 reads
    // "-US$0.00".
    if (std::isnan(amount)) return "US$NaN";
    if (std::isinf(amount)) return sign + "US$\u221E";
    std::string cents = cents_of(std::fabs(amount));
    // Leaves at least one digit before the point: "5" becomes "005", shown as 0.05.
    if (cents.size() < 3) cents.insert(0, 3 - cents.size(), '0');
    const std::string_view all(cents);
    return sign + "US$" + grouped(all.substr(0, all.size() - 2)) + "." + std::string(all.substr(all.size() - 2));
}

// Accepts 0 through kMaxFigure, both included; NaN and infinities give none.
std::optional<double> key_figure(double value) {
    if (!std::isfinite(value) || value < 0 || value > kMaxFigure) return std::nullopt;
    return value;
}

std::optional<relay::Instant> shown_expiry(std::string_view text) {
    auto at = relay::parse_rfc3339(text);
    if (!at) return std::nullopt;
    // What parse_rfc3339 took begins "YYYY-MM-DDTHH:MM:SS", then perhaps a
    // fraction.
    constexpr std::size_t kSeconds = 17, kFraction = 19;
    if (text.substr(kSeconds, 2) == "60") at->seconds -= 1;
    // The fraction is read again from the text and cut to whole milliseconds: ".1239" gives 123
    // ms. More than nine digits make the expiry none.
    at->nanos = 0;
    if (text.size() > kFraction && text[kFraction] == '.') {
        std::size_t end = kFraction + 1;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
        if (end - kFraction - 1 > 9) return std::nullopt;
        // Milliseconds as the page computes them, in doubles.
        const std::string fraction(text.substr(kFraction, end - kFraction));
        at->nanos = static_cast<std::int32_t>(std::floor(std::strtod(fraction.c_str(), nullptr) * 1000)) * 1'000'000;
    }
    return at;
}

std::string local_day(relay::Instant at) {
    const std::time_t t = static_cast<std::time_t>(at.seconds);
    std::tm local{};
    if (!localtime_r(&t, &local)) return {};
    auto padded = [](long value, std::size_t width) {
        std::string s = std::to_string(value);
        if (s.size() < width) s.insert(0, width - s.size(), '0');  // as padStart does, sign and all
        return s;
    };
    return padded(local.tm_year + 1900L, 4) + "-" + padded(local.tm_mon + 1, 2) + "-" + padded(local.tm_mday, 2);
}

// True when under a tenth is left: with a limit of 50, 45.01 used warns and 45 does not.
// Overspending warns too; a limit of 0 or a refused figure does not.
bool nearly_spent(double quota, double quota_used) {
    const auto limit = key_figure(quota);
    const auto used = key_figure(quota_used);
    return limit && *limit > 0 && used && *limit - *used < *limit * 0.1;
}

KeyLine key_line(double quota, double quota_used, const std::optional<std::string>& expires_at, relay::Instant now) {
    const auto limit = key_figure(quota);
    const auto used = key_figure(quota_used);
    KeyLine line;
    if (limit && *limit > 0 && used) {
        line.text = "已用 " + format_money(*used) + " / 额度 " + format_money(*limit);
        line.warning = nearly_spent(quota, quota_used);
    } else {
        line.text = "额度不限";
    }
    if (const auto expiry = expires_at ? shown_expiry(*expires_at) : std::nullopt) {
        line.text += " · " + local_day(*expiry) + " 到期";
        // An expiry already past gives a negative difference and warns as well; exactly seven days
        // does not. A warning set by the quota stays.
        if (millis(*expiry) - millis(now) < kWeekMs) line.warning = true;
    }
    return line;
}

}  // namespace tandrel::app

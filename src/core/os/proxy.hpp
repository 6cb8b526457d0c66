#pragma once
// The proxy that the desktop's network settings name for one address, which
// each operating system answers its own way: the backend the build chose
// defines it.
#include <chrono>
#include <expected>
#include <optional>
#include <string>

namespace tandrel::core::os {

// One proxy server, its parts already taken apart; user and password are
// empty when the settings give none. They are secrets: never shown.
struct ProxyServer {
    std::string scheme;  // "http", "https", "socks5" or "socks4"
    std::string host;    // a name or an address, IPv6 without brackets
    int port = 0;        // 1 to 65535
    std::string user;
    std::string password;
};

// The settings could not be read in time (no answer within the deadline, a
// proxy script that fails), or they name a proxy that cannot be used.
struct ProxyLookupFailed {};

// Asks the desktop which proxy serves `url` now, waiting at most `deadline`;
// nullopt means a direct connection. Asked afresh on every call, so that a
// changed setting counts at once. Safe to call from any thread.
std::expected<std::optional<ProxyServer>, ProxyLookupFailed> desktop_proxy_for(const std::string& url,
                                                                               std::chrono::milliseconds deadline);

}  // namespace tandrel::core::os

#pragma once
// The proxy one relay call goes through, chosen afresh for every request: the
// environment's, as the terminal convention reads it, else the desktop's
// through GIO's resolver; the environment's no_proxy exempts hosts from both.
#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include "core/os/proxy.hpp"

namespace tandrel::backend::linux_ {

struct ProxyRoute {
    // GIO's own form of it, scheme://[user:password@]host:port, as GIO's
    // socket client takes it (the desktop's answer unchanged).
    std::string uri;
    core::os::ProxyServer server;  // the same, taken apart; user and password decoded
};

// nullopt: a direct connection. Fails when the environment names a proxy
// that cannot be used, or when the desktop's lookup fails (see
// desktop_proxy_for): never a direct connection around the proxy named.
std::expected<std::optional<ProxyRoute>, core::os::ProxyLookupFailed> proxy_route(const std::string& url,
                                                                                  std::chrono::milliseconds deadline);

// Makes sure that GIO's default resolver, which GIO makes for every
// connection through a proxy, never stops the program: where the desktop is
// GNOME but GNOME's proxy schemas are not installed, the default names no
// proxy. Called before anything of ours connects or asks.
void guard_default_proxy_resolver();

}  // namespace tandrel::backend::linux_

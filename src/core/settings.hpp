#pragma once
// Fixed at build time: the relay origin and everything derived from it.
// Developer builds may replace the origin, trust one extra CA and shorten the
// relay stall limit and the refresh interval through the environment; release
// builds ignore them all.
#include <chrono>
#include <string>

namespace tandrel::core {

struct Settings {
    std::string relay_origin;  // https scheme and host, no path, no trailing "/"
    std::string extra_ca_file; // PEM trusted besides the built-in roots; empty: none
    // A relay call that receives nothing for this long ends; tests shorten it.
    std::chrono::milliseconds stall_limit{std::chrono::seconds(60)};
    // TLS secrets go to SSLKEYLOGFILE only when this is set (developer builds).
    bool tls_key_log = false;
    // How often the balance and the clients' keys are fetched again while
    // signed in; tests shorten it.
    std::chrono::seconds refresh_interval{std::chrono::minutes(15)};

    std::string relay_base_url() const { return relay_origin + "/api/v1"; }
    std::string recharge_url() const { return relay_origin + "/purchase"; }

    // The build's origin, with the developer overrides applied when compiled in.
    static Settings from_build();
};

}  // namespace tandrel::core

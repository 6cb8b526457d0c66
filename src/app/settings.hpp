#pragma once
// Fixed at build time: the relay origin and everything derived from it.
// Developer builds may replace the origin and trust one extra CA through the
// environment; release builds ignore both variables.
#include <string>

namespace tandrel {

struct Settings {
    std::string relay_origin;  // https scheme and host, no path, no trailing "/"
    std::string extra_ca_file; // PEM trusted besides the built-in roots; empty: none

    std::string relay_base_url() const { return relay_origin + "/api/v1"; }
    std::string recharge_url() const { return relay_origin + "/purchase"; }

    // The build's origin, with the developer overrides applied when compiled in.
    static Settings from_build();
};

}  // namespace tandrel

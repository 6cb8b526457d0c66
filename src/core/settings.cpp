/*
 * Builds the Settings value from the compiled-in relay origin, with the member defaults for the
 * rest, then lets environment variables replace single fields in a build that sets
 * NURELO_DEV_OVERRIDES. An empty variable counts as unset.
 */
#include "core/settings.hpp"

#include <cstdlib>

#ifndef NURELO_RELAY_ORIGIN
#error "NURELO_RELAY_ORIGIN must be defined by the build"
#endif

namespace tandrel::core {

Settings Settings::from_build() {
    Settings s{NURELO_RELAY_ORIGIN, ""};
#if NURELO_DEV_OVERRIDES
    if (const char* origin = std::getenv("NURELO_DEV_RELAY_ORIGIN"); origin && *origin) s.relay_origin = origin;
    if (const char* ca = std::getenv("NURELO_DEV_CA_FILE"); ca && *ca) s.extra_ca_file = ca;
    if (const char* stall = std::getenv("NURELO_DEV_STALL_MS"); stall && *stall) {
        // The number must fill the whole variable: "500ms" stops at "m", so the default limit
        // stays, as it does for zero or less.
        char* end = nullptr;
        const long long ms = std::strtoll(stall, &end, 10);
        if (*end == '\0' && ms > 0) s.stall_limit = std::chrono::milliseconds(ms);
    }
    if (const char* every = std::getenv("NURELO_DEV_REFRESH_SECONDS"); every && *every) {
        char* end = nullptr;
        const long long seconds = std::strtoll(every, &end, 10);
        if (*end == '\0' && seconds > 0) s.refresh_interval = std::chrono::seconds(seconds);
    }
    s.tls_key_log = true;
#endif
    return s;
}

}  // namespace tandrel::core

#include "shell/gtk/web_sandbox.hpp"

#include <glib.h>
#include <unistd.h>

#include <cstdio>
#include <system_error>

namespace tandrel::shell::gtk {

namespace {

// Where Debian's WebKitGTK looks for them; it does not search PATH.
constexpr const char* kBubblewrap = "/usr/bin/bwrap";
constexpr const char* kDbusProxy = "/usr/bin/xdg-dbus-proxy";

// WebKit spawns every web process through bubblewrap and aborts when that
// fails, so try the namespaces it asks for first.
bool sandbox_can_start() {
    if (access(kBubblewrap, X_OK) != 0 || access(kDbusProxy, X_OK) != 0) return false;
    const char* argv[] = {kBubblewrap, "--ro-bind", "/", "/", "--unshare-all", "--die-with-parent", "true", nullptr};
    int status = 0;
    if (!g_spawn_sync(nullptr, const_cast<char**>(argv), nullptr,
                      GSpawnFlags(G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL), nullptr, nullptr, nullptr,
                      nullptr, &status, nullptr))
        return false;
    return g_spawn_check_wait_status(status, nullptr);
}

}  // namespace

std::future<bool> check_sandbox() {
    try {
        return std::async(std::launch::async, sandbox_can_start);
    } catch (const std::system_error&) {
        return std::async(std::launch::deferred, sandbox_can_start);  // no thread to spare: checked when needed
    }
}

void confine_web_processes(WebKitWebContext* context, std::future<bool>& can_start) {
    if (can_start.get()) {
        webkit_web_context_set_sandbox_enabled(context, TRUE);
        return;
    }
    std::fputs("nurelo: WebKit's sandbox cannot start on this system; the web view runs without it\n", stderr);
}

}  // namespace tandrel::shell::gtk

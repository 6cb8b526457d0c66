/*
 * Measures, in builds with developer overrides and when the environment asks for it, the time from
 * process start to the page's first paint. An injected script posts a message once the page has
 * loaded and painted, and the handler prints the milliseconds to standard error.
 */
#include "app/gtk/first_paint.hpp"

#if NURELO_DEV_OVERRIDES
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/proc_stat.hpp"

namespace tandrel::app {

namespace {

// Animation frame callbacks run before their frame is painted, so the second one runs when the
// first frame is done. The posted 0 is only a signal; the handler ignores it.
constexpr const char* kFirstPaintProbe = R"JS((function () {
  function report() {
    requestAnimationFrame(function () {
      requestAnimationFrame(function () {
        window.webkit.messageHandlers.firstPaint.postMessage(0);
      });
    });
  }
  if (document.readyState === 'complete') report();
  else window.addEventListener('load', report, { once: true });
})();)JS";

bool report_first_paint() {
    const char* v = std::getenv("NURELO_DEV_REPORT_FIRST_PAINT");
    return v && std::string_view(v) == "1";
}

// From the process's start time (clock ticks since boot); -1 when unknown.
long long milliseconds_since_start() {
    const auto self = core::proc_stat(getpid());
    if (!self) return -1;
    const auto start_ticks = static_cast<long long>(self->start_time);
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    // Both times count from boot. Multiplying before dividing keeps the fraction of a second: 250
    // ticks at 100 a second are 2500 ms.
    return now.tv_sec * 1000LL + now.tv_nsec / 1000000 - start_ticks * 1000 / sysconf(_SC_CLK_TCK);
}

void on_first_paint(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) {
    std::fprintf(stderr, "first-paint-ms %lld\n", milliseconds_since_start());
}

}  // namespace

void add_first_paint_probe(WebKitUserContentManager* manager) {
    if (!report_first_paint()) return;
    WebKitUserScript* script = webkit_user_script_new(kFirstPaintProbe, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
    // Connected before the handler is registered, so no message arrives unheard.
    g_signal_connect(manager, "script-message-received::firstPaint", G_CALLBACK(on_first_paint), nullptr);
    webkit_user_content_manager_register_script_message_handler(manager, "firstPaint");
}

}  // namespace tandrel::app
#endif

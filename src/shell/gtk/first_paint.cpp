/*
 * When the environment asks for it, injects a script that posts a message after the page has
 * loaded and drawn, and prints the process's age when that message arrives. The time is taken on
 * receipt in the shell, so the page's own clock plays no part.
 */
#include "shell/gtk/first_paint.hpp"

#if NURELO_DEV_OVERRIDES
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/proc_stat.hpp"

namespace tandrel::shell::gtk {

namespace {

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

void on_first_paint(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) {
    std::fprintf(stderr, "first-paint-ms %lld\n", core::milliseconds_since_start());
}

}  // namespace

void add_first_paint_probe(WebKitUserContentManager* manager) {
    if (!report_first_paint()) return;
    // Injected at document start so that the load listener is in place before the event fires.
    WebKitUserScript* script = webkit_user_script_new(kFirstPaintProbe, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
    // Connected before the handler is registered, so that no message arrives without a listener.
    // The name must match the one the script posts to.
    g_signal_connect(manager, "script-message-received::firstPaint", G_CALLBACK(on_first_paint), nullptr);
    webkit_user_content_manager_register_script_message_handler(manager, "firstPaint");
}

}  // namespace tandrel::shell::gtk
#endif

#include "app/gtk/first_paint.hpp"

#if NURELO_DEV_OVERRIDES
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace tandrel::app {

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

// The process's start in clock ticks since boot (field 22 of /proc/self/stat,
// after the parenthesised command name).
long long milliseconds_since_start() {
    std::ifstream in("/proc/self/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    long long start_ticks = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d "
                                                "%*d %lld", &start_ticks) != 1)
        return -1;
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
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
    g_signal_connect(manager, "script-message-received::firstPaint", G_CALLBACK(on_first_paint), nullptr);
    webkit_user_content_manager_register_script_message_handler(manager, "firstPaint");
}

}  // namespace tandrel::app
#endif

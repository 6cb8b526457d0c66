// The floor of the start-up benchmark: the least a GTK 3 + WebKitGTK 4.1
// window with its web process sandboxed needs to show the same built page
// from a custom scheme. The page's
// files are read into memory before the window opens; every command the page
// sends is answered with null, so it takes the same path as in the program
// (nobody signed in). With the same probe as the program's developer build it
// prints "first-paint-ms N" on stderr, the start time read by the program's
// own /proc reader (src/core/proc_stat.hpp, header-only).
//   floor PAGE_DIR
#include <gtk/gtk.h>
#include <time.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "core/proc_stat.hpp"

namespace {

std::map<std::string, std::string> files;

const char* mime_of(const std::string& path) {
    auto ends = [&](const char* ext) { return path.ends_with(ext); };
    if (ends(".html")) return "text/html";
    if (ends(".js")) return "text/javascript";
    if (ends(".css")) return "text/css";
    if (ends(".ico")) return "image/vnd.microsoft.icon";
    if (ends(".jpg")) return "image/jpeg";
    return "application/octet-stream";
}

void serve(WebKitURISchemeRequest* request, gpointer) {
    std::string path = webkit_uri_scheme_request_get_path(request);
    auto it = files.find(path);
    if (it == files.end()) it = files.find("/index.html");
    GInputStream* stream = g_memory_input_stream_new_from_data(it->second.data(), it->second.size(), nullptr);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, it->second.size());
    webkit_uri_scheme_response_set_content_type(response, mime_of(it->first));
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

gboolean answer_null(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
    JSCValue* null = jsc_value_new_null(jsc_value_get_context(value));
    webkit_script_message_reply_return_value(reply, null);
    g_object_unref(null);
    return TRUE;
}

void on_first_paint(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) {
    std::fprintf(stderr, "first-paint-ms %lld\n", tandrel::core::milliseconds_since_start());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: floor PAGE_DIR PROBE_JS\n");
        return 2;
    }
    for (const auto& entry : std::filesystem::recursive_directory_iterator(argv[1])) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        files["/" + std::filesystem::relative(entry.path(), argv[1]).string()] = bytes.str();
    }
    std::ifstream probe_file(argv[2]);
    std::string probe((std::istreambuf_iterator<char>(probe_file)), std::istreambuf_iterator<char>());

    gtk_init(&argc, &argv);
    WebKitWebContext* context = webkit_web_context_get_default();
    // The web process in WebKit's sandbox, as the program has it: the floor
    // is a bare sandboxed window.
    webkit_web_context_set_sandbox_enabled(context, TRUE);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "nurelo");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "nurelo");
    webkit_web_context_register_uri_scheme(context, "nurelo", serve, nullptr, nullptr);

    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    WebKitUserScript* script = webkit_user_script_new(probe.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
    g_signal_connect(manager, "script-message-received::firstPaint", G_CALLBACK(on_first_paint), nullptr);
    webkit_user_content_manager_register_script_message_handler(manager, "firstPaint");
    g_signal_connect(manager, "script-message-with-reply-received::tandrel", G_CALLBACK(answer_null), nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, "tandrel", nullptr);

    GtkWidget* view = webkit_web_view_new_with_user_content_manager(manager);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Nurelo");
    gtk_window_set_default_size(GTK_WINDOW(window), 480, 820);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "nurelo://localhost/index.html");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}

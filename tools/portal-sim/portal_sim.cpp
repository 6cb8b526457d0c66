// A stand-in for xdg-desktop-portal's Settings interface on a private D-Bus
// session, for the tests and the demo: it owns org.freedesktop.portal.Desktop
// and publishes org.freedesktop.appearance color-scheme the way the real
// portal does (version 2: ReadAll, ReadOne, the older Read that wraps the
// value in one more variant, SettingChanged, NotFound for other settings).
//
//   portal-sim [--color-scheme N] [--version 1|2] [--wrong-type]
//
// It prints "ready" once it owns the name. Each line on standard input
// "color-scheme N" changes the value and emits SettingChanged; it ends when
// standard input closes. --version 1 leaves out ReadOne, as portals before
// 1.15 did; --wrong-type publishes the value as a string.
#include <gio/gio.h>
#include <gio/gunixinputstream.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// These four names form the contract with clients: on_call compares requests with the first two,
// and on_line emits the signal from the last two.
constexpr const char* kNamespace = "org.freedesktop.appearance";
constexpr const char* kKey = "color-scheme";
constexpr const char* kPath = "/org/freedesktop/portal/desktop";
constexpr const char* kInterface = "org.freedesktop.portal.Settings";

// The interface is fixed for each run, so ReadOne is listed here even with --version 1, and
// on_call has to refuse it.
const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.portal.Settings">
    <method name="ReadAll">
      <arg type="as" name="namespaces" direction="in"/>
      <arg type="a{sa{sv}}" name="value" direction="out"/>
    </method>
    <method name="Read">
      <arg type="s" name="namespace" direction="in"/>
      <arg type="s" name="key" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <method name="ReadOne">
      <arg type="s" name="namespace" direction="in"/>
      <arg type="s" name="key" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <signal name="SettingChanged">
      <arg type="s" name="namespace"/>
      <arg type="s" name="key"/>
      <arg type="v" name="value"/>
    </signal>
    <property name="version" type="u" access="read"/>
  </interface>
</node>)";

// One instance on main's stack reaches each callback as user data. The callbacks run on the main
// loop's thread, so the fields need no lock.
struct State {
    guint32 color_scheme = 0;
    guint version = 2;
    bool wrong_type = false;
    GDBusConnection* bus = nullptr;
    GMainLoop* loop = nullptr;
    GDataInputStream* input = nullptr;
};

// Returns a floating reference that the enclosing variant takes over, so each use needs a fresh
// call. With wrong_type set, a color_scheme of 1 becomes the string "1".
GVariant* value(const State& s) {
    return s.wrong_type ? g_variant_new_string(std::to_string(s.color_scheme).c_str())
                        : g_variant_new_uint32(s.color_scheme);
}

// An absent or empty list asks for everything. An entry ending in ".*" loses only its star:
// "org.freedesktop.*" is tested as the prefix "org.freedesktop.", which keeps "org.freedesktopx"
// out.
bool matches(const char* ns, const char* const* wanted) {
    if (!wanted || !*wanted) return true;
    for (; *wanted; ++wanted) {
        const std::string w = *wanted;
        if (w == ns || (w.ends_with(".*") && std::string(ns).starts_with(w.substr(0, w.size() - 1)))) return true;
    }
    return false;
}

// GDBus checks the method name and argument types against the introspection data before calling
// this, so the format strings below fit. Each path must answer the invocation once, which also
// releases it.
void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
             GDBusMethodInvocation* invocation, gpointer data) {
    auto& s = *static_cast<State*>(data);
    if (std::strcmp(method, "ReadAll") == 0) {
        const gchar** wanted = nullptr;
        g_variant_get(params, "(^a&s)", &wanted);
        GVariantBuilder all;
        g_variant_builder_init(&all, G_VARIANT_TYPE("a{sa{sv}}"));
        // Without a match the reply is an empty dictionary, not an error.
        if (matches(kNamespace, wanted)) {
            GVariantBuilder one;
            g_variant_builder_init(&one, G_VARIANT_TYPE("a{sv}"));
            g_variant_builder_add(&one, "{sv}", kKey, value(s));
            // Adding &one ends that builder and consumes its contents, so it needs no clearing;
            // the reply below does the same with &all.
            g_variant_builder_add(&all, "{sa{sv}}", kNamespace, &one);
        }
        // "^a&s" allocates only the array; the strings still belong to params and must not be
        // freed.
        g_free(wanted);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(a{sa{sv}})", &all));
        return;
    }
    const bool read_one = std::strcmp(method, "ReadOne") == 0;
    if (read_one && s.version < 2) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                                   "No such method “ReadOne”");
        return;
    }
    const gchar* ns = nullptr;
    const gchar* key = nullptr;
    // Both pointers borrow from params and stay valid only until the invocation is answered.
    g_variant_get(params, "(&s&s)", &ns, &key);
    if (std::strcmp(ns, kNamespace) != 0 || std::strcmp(key, kKey) != 0) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.portal.Error.NotFound",
                                                   "Requested setting not found");
        return;
    }
    // Format "v" wraps the value once. For color_scheme 1, ReadOne therefore answers <uint32 1>
    // and Read, with its additional wrapping, <<uint32 1>>.
    GVariant* v = value(s);
    g_dbus_method_invocation_return_value(invocation,
                                          read_one ? g_variant_new("(v)", v) : g_variant_new("(v)", g_variant_new_variant(v)));
}

// GDBus requires the error to be set whenever a getter returns null.
GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError** error,
                 gpointer data) {
    if (std::strcmp(property, "version") == 0) return g_variant_new_uint32(static_cast<State*>(data)->version);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No such property");
    return nullptr;
}

// Each completed read starts the next one at the end, since a stream allows only one pending
// operation.
void on_line(GObject* source, GAsyncResult* result, gpointer data) {
    auto& s = *static_cast<State*>(data);
    // End of input, a read error and invalid UTF-8 all give null here, and each ends the program.
    gchar* line = g_data_input_stream_read_line_finish_utf8(G_DATA_INPUT_STREAM(source), result, nullptr, nullptr);
    if (!line) {
        g_main_loop_quit(s.loop);
        return;
    }
    unsigned n = 0;
    // Lines that don't fit are skipped without a message, and reading goes on.
    if (std::sscanf(line, "color-scheme %u", &n) == 1) {
        // The value is stored before the signal goes out, so a client that reads back on
        // SettingChanged gets the new one. Repeating the current value still emits.
        s.color_scheme = n;
        g_dbus_connection_emit_signal(s.bus, nullptr, kPath, kInterface, "SettingChanged",
                                      g_variant_new("(ssv)", kNamespace, kKey, value(s)), nullptr);
        // Emitting only queues the message. Flushing first means that whoever reads "changed N"
        // knows the signal has left this process.
        g_dbus_connection_flush_sync(s.bus, nullptr, nullptr);
        std::printf("changed %u\n", n);
        std::fflush(stdout);
    }
    g_free(line);
    g_data_input_stream_read_line_async(s.input, G_PRIORITY_DEFAULT, nullptr, on_line, data);
}

void on_name(GDBusConnection*, const gchar*, gpointer) {
    std::printf("ready\n");
    // Standard output to a pipe is block buffered, so a waiting parent would not see the line
    // without this.
    std::fflush(stdout);
}

// Runs when another process already holds the name, because DO_NOT_QUEUE refuses to wait for it,
// and also when the bus connection closes.
void on_name_lost(GDBusConnection*, const gchar*, gpointer data) {
    std::fprintf(stderr, "portal-sim: cannot own org.freedesktop.portal.Desktop on this bus\n");
    g_main_loop_quit(static_cast<State*>(data)->loop);
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    State s;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option missing its value falls through to the usage message and exit code 2.
        if (arg == "--color-scheme" && i + 1 < argc) s.color_scheme = static_cast<guint32>(std::atoi(argv[++i]));
        else if (arg == "--version" && i + 1 < argc) s.version = static_cast<guint>(std::atoi(argv[++i]));
        else if (arg == "--wrong-type") s.wrong_type = true;
        else {
            std::fprintf(stderr, "usage: portal-sim [--color-scheme N] [--version 1|2] [--wrong-type]\n");
            return 2;
        }
    }
    s.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!s.bus) {
        std::fprintf(stderr, "portal-sim: no session bus\n");
        return 1;
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    const GDBusInterfaceVTable vtable{on_call, on_get, nullptr, {}};
    // The object is registered before the name is requested, so a client that sees the name finds
    // the interface in place.
    g_dbus_connection_register_object(s.bus, kPath, node->interfaces[0], &vtable, &s, nullptr, nullptr);
    // The request completes asynchronously: both callbacks run from the main loop, by which time
    // s.loop is set.
    g_bus_own_name_on_connection(s.bus, "org.freedesktop.portal.Desktop", G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, on_name,
                                 on_name_lost, &s, nullptr);
    s.loop = g_main_loop_new(nullptr, FALSE);
    s.input = g_data_input_stream_new(g_unix_input_stream_new(0, FALSE));
    g_data_input_stream_read_line_async(s.input, G_PRIORITY_DEFAULT, nullptr, on_line, &s);
    g_main_loop_run(s.loop);
    return 0;
}

#include "shell/gtk/dark_style.hpp"

#include <gtk/gtk.h>

namespace tandrel::shell::gtk {
namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettings = "org.freedesktop.portal.Settings";
constexpr const char* kNamespace = "org.freedesktop.appearance";
constexpr const char* kKey = "color-scheme";
// Long enough for the portal to be started for us, short enough that a
// portal that hangs delays the window only a little.
constexpr int kReadTimeoutMs = 2000;

struct Style {
    GDBusProxy* portal = nullptr;
    // What GTK itself said before the portal was asked (its settings.ini,
    // XSETTINGS, GTK_THEME): used whenever the portal states no dark
    // preference. A theme whose name ends in "-dark" GTK and the web view
    // follow by themselves.
    gboolean gtk_prefers_dark = FALSE;
};

// color-scheme is a uint32: 1 prefers dark, 0 no preference, 2 prefers
// light. Anything else (another type, an unknown number) is no dark.
bool prefers_dark(GVariant* value) {
    return value && g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32) && g_variant_get_uint32(value) == 1;
}

void apply(const Style& style, bool dark) {
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark || style.gtk_prefers_dark,
                 nullptr);
}

// The value of ReadOne's answer, or of the older Read's, which wraps it in
// one more variant; nullptr when the portal has none.
GVariant* read_color_scheme(GDBusProxy* portal) {
    GError* error = nullptr;
    GVariant* answer = g_dbus_proxy_call_sync(portal, "ReadOne", g_variant_new("(ss)", kNamespace, kKey),
                                              G_DBUS_CALL_FLAGS_NONE, kReadTimeoutMs, nullptr, &error);
    bool wrapped = false;
    if (!answer && g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD)) {
        // Portals before version 2 have Read alone.
        answer = g_dbus_proxy_call_sync(portal, "Read", g_variant_new("(ss)", kNamespace, kKey),
                                        G_DBUS_CALL_FLAGS_NONE, kReadTimeoutMs, nullptr, nullptr);
        wrapped = true;
    }
    g_clear_error(&error);
    if (!answer) return nullptr;
    GVariant* value = nullptr;
    if (g_variant_is_of_type(answer, G_VARIANT_TYPE("(v)"))) {
        g_variant_get(answer, "(v)", &value);
        if (wrapped && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
            GVariant* inner = g_variant_get_variant(value);
            g_variant_unref(value);
            value = inner;
        }
    }
    g_variant_unref(answer);
    return value;
}

// SettingChanged(namespace, key, value); the proxy passes on only the
// signals of the portal's own connection.
void on_signal(GDBusProxy*, const gchar*, const gchar* name, GVariant* parameters, gpointer data) {
    if (g_strcmp0(name, "SettingChanged") != 0 || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
    const gchar* ns = nullptr;
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    g_variant_get(parameters, "(&s&sv)", &ns, &key, &value);
    if (g_strcmp0(ns, kNamespace) == 0 && g_strcmp0(key, kKey) == 0) apply(*static_cast<Style*>(data), prefers_dark(value));
    g_variant_unref(value);
}

}  // namespace

void follow_desktop_style() {
    // Lives as long as the program: the signal may come at any time.
    auto* style = new Style();
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &style->gtk_prefers_dark, nullptr);
    style->portal = g_dbus_proxy_new_for_bus_sync(
        G_BUS_TYPE_SESSION,
        static_cast<GDBusProxyFlags>(G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES |
                                     G_DBUS_PROXY_FLAGS_DO_NOT_AUTO_START_AT_CONSTRUCTION),
        nullptr, kPortal, kPath, kSettings, nullptr, nullptr);
    if (!style->portal) return;  // no session bus: GTK's own settings stand
    g_signal_connect(style->portal, "g-signal", G_CALLBACK(on_signal), style);
    GVariant* value = read_color_scheme(style->portal);
    apply(*style, prefers_dark(value));
    if (value) g_variant_unref(value);
}

}  // namespace tandrel::shell::gtk

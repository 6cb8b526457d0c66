#include "shell/gtk/presence.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include "app/figures.hpp"
#include "shell/gtk/autostart.hpp"

namespace tandrel::shell::gtk {

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
// The icon the package installs into the icon theme, in every build.
constexpr const char* kIconName = "com.nurelo.tandrel";

GDBusConnection* session_bus() {
    g_autoptr(GError) error = nullptr;
    return g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
}

// Where no watcher is, libayatana would fall back to an XEmbed tray icon of
// GTK's; the program shows its window there instead, so that nothing of it
// runs out of reach.
void without_fallback() {
    static const bool once = [] {
        auto* klass = static_cast<AppIndicatorClass*>(g_type_class_ref(APP_INDICATOR_TYPE));
        klass->fallback = nullptr;
        klass->unfallback = nullptr;
        return true;
    }();
    (void)once;
}

// What an item calls, kept as long as the item.
template <class F>
struct Call {
    F* self;
    void (*call)(F*);
};

template <class F>
void on_activate(GtkWidget* item, F* self, void (*call)(F*)) {
    g_signal_connect_data(
        item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
            auto* c = static_cast<Call<F>*>(data);
            c->call(c->self);
        }),
        new Call<F>{self, call}, +[](gpointer data, GClosure*) { delete static_cast<Call<F>*>(data); },
        GConnectFlags(0));
}

}  // namespace

bool watcher_present() {
    g_autoptr(GDBusConnection) bus = session_bus();
    if (!bus) return false;
    g_autoptr(GVariant) reply =
        g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "NameHasOwner", g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"),
                                    G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    gboolean owned = FALSE;
    if (reply) g_variant_get(reply, "(b)", &owned);
    return owned;
}

Presence::Presence(GApplication* app, std::string app_id, std::string autostart_entry, Actions actions)
    : app_(app), app_id_(std::move(app_id)), autostart_entry_(std::move(autostart_entry)), actions_(std::move(actions)) {
    follow_autostart_file();
    // Without a session bus there is no panel to be in.
    if (g_autoptr(GDBusConnection) bus = session_bus(); !bus) return;
    without_fallback();
    // Debian 13's library marks its GTK 3 interface deprecated in favour of a
    // GLib-only one that Debian 12 does not have; this is the one both build.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    indicator_ = app_indicator_new(app_id_.c_str(), kIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
#pragma GCC diagnostic pop
#ifdef NURELO_DEV_ICON_DIR
    // A developer build is not installed: the panel finds the icon in the tree.
    app_indicator_set_icon_theme_path(indicator_, NURELO_DEV_ICON_DIR);
#endif
    app_indicator_set_title(indicator_, "Nurelo");
    g_signal_connect(indicator_, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED, G_CALLBACK(on_connection), this);
    menu_ = gtk_menu_new();
    g_object_ref_sink(menu_);
    rebuild();
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
}

Presence::~Presence() {
    if (autostart_monitor_) g_object_unref(autostart_monitor_);
    if (indicator_) g_object_unref(indicator_);
    if (menu_) g_object_unref(menu_);
}

void Presence::on_connection(AppIndicator*, gboolean connected, gpointer data) {
    auto* self = static_cast<Presence*>(data);
    if (self->shown_ == static_cast<bool>(connected)) return;
    self->shown_ = connected;
    if (self->actions_.shown_changed) self->actions_.shown_changed(self->shown_);
}

void Presence::signed_in(const relay::Account& account) {
    account_ = account;
    clients_.clear();
    rebuild();
}

void Presence::signed_out() {
    account_.reset();
    clients_.clear();
    rebuild();
}

void Presence::refreshed(const app::Figures& figures) {
    if (!account_) return;  // figures of a session the user has left
    account_ = figures.account;
    clients_ = figures.clients;
    rebuild();
}

void Presence::notify(const app::Alert& alert) {
    g_autoptr(GNotification) notification = g_notification_new(alert.title.c_str());
    g_notification_set_body(notification, alert.body.c_str());
    g_notification_set_default_action(notification, "app.show-window");
    g_application_send_notification(app_, alert.id.c_str(), notification);
}

// The menu as the panel shows it. Signed in: the balance, each client's key,
// then 打开 Nurelo, 充值, 刷新, then 登录时启动 and 退出; signed out, only
// 打开 Nurelo and 退出. Its lines open the window too. A refresh that finds
// the same figures leaves the menu as it is.
void Presence::rebuild() {
    if (!menu_) return;
    std::vector<std::string> lines;
    if (account_) {
        lines.push_back(app::balance_line(account_->balance));
        const relay::Instant now = relay::now_utc();
        for (const auto& client : clients_) lines.push_back(app::client_line(client, now));
    }
    if (built_ && lines == lines_) return;
    built_ = true;
    lines_ = lines;

    gtk_container_foreach(GTK_CONTAINER(menu_), [](GtkWidget* child, gpointer) { gtk_widget_destroy(child); },
                          nullptr);
    autostart_item_ = nullptr;
    auto add = [this](const std::string& label, void (*call)(Presence*)) {
        GtkWidget* item = gtk_menu_item_new_with_label(label.c_str());
        on_activate(item, this, call);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
    };
    auto separator = [this] { gtk_menu_shell_append(GTK_MENU_SHELL(menu_), gtk_separator_menu_item_new()); };
    auto show = [](Presence* p) { p->actions_.show_window(); };

    for (const auto& line : lines) add(line, show);
    if (account_) separator();
    add("打开 Nurelo", show);
    if (account_) {
        add("充值", [](Presence* p) { p->actions_.recharge(); });
        add("刷新", [](Presence* p) { p->actions_.refresh(); });
        separator();
        autostart_item_ = gtk_check_menu_item_new_with_label("登录时启动");
        setting_check_ = true;
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(autostart_item_), autostart_on(app_id_));
        setting_check_ = false;
        g_signal_connect_swapped(autostart_item_, "toggled", G_CALLBACK(+[](Presence* p) {
                                     if (!p->setting_check_) p->autostart_toggled();
                                 }),
                                 this);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu_), autostart_item_);
    }
    add("退出", [](Presence* p) { p->actions_.quit(); });
    gtk_widget_show_all(menu_);
}

// The item's tick asks for the entry; what stands afterwards is whether the
// file is there, whatever the writing did.
void Presence::autostart_toggled() {
    const bool wanted = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(autostart_item_));
    auto changed = set_autostart(app_id_, wanted, autostart_entry_);
    setting_check_ = true;
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(autostart_item_), autostart_on(app_id_));
    setting_check_ = false;
    if (!changed && actions_.show_error) actions_.show_error(changed.error());
}

// A hand that adds or removes the entry is followed by the tick.
void Presence::follow_autostart_file() {
    g_autoptr(GFile) file = g_file_new_for_path(autostart_path(app_id_).c_str());
    autostart_monitor_ = g_file_monitor_file(file, G_FILE_MONITOR_NONE, nullptr, nullptr);
    if (!autostart_monitor_) return;
    g_signal_connect_swapped(autostart_monitor_, "changed", G_CALLBACK(+[](Presence* p) {
                                 if (!p->autostart_item_) return;
                                 auto* item = GTK_CHECK_MENU_ITEM(p->autostart_item_);
                                 const bool on = autostart_on(p->app_id_);
                                 if (gtk_check_menu_item_get_active(item) == on) return;
                                 p->setting_check_ = true;
                                 gtk_check_menu_item_set_active(item, on);
                                 p->setting_check_ = false;
                             }),
                             this);
}

// ---- what brings a refresh at once --------------------------------------------

namespace {

struct Watch {
    std::function<void(app::Trigger)> refresh;
    bool network_up = true;
};

void on_network(GNetworkMonitor*, gboolean available, gpointer data) {
    auto* watch = static_cast<Watch*>(data);
    const bool came_back = available && !watch->network_up;
    watch->network_up = available;
    if (came_back) watch->refresh(app::Trigger::network);
}

void on_sleep(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters,
              gpointer data) {
    gboolean going = TRUE;
    if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) g_variant_get(parameters, "(b)", &going);
    if (!going) static_cast<Watch*>(data)->refresh(app::Trigger::wake);
}

void on_system_bus(GObject*, GAsyncResult* result, gpointer data) {
    // No system bus (a container, a bare session): no wake-ups to hear of.
    GDBusConnection* bus = g_bus_get_finish(result, nullptr);
    if (!bus) return;
    g_dbus_connection_signal_subscribe(bus, "org.freedesktop.login1", "org.freedesktop.login1.Manager",
                                       "PrepareForSleep", "/org/freedesktop/login1", nullptr,
                                       G_DBUS_SIGNAL_FLAGS_NONE, on_sleep, data, nullptr);
    // The connection stays for the life of the program, as the watch does.
}

}  // namespace

void watch_network_and_sleep(std::function<void(app::Trigger)> refresh) {
    auto* watch = new Watch{std::move(refresh)};  // for the life of the program
    GNetworkMonitor* monitor = g_network_monitor_get_default();
    watch->network_up = g_network_monitor_get_network_available(monitor);
    g_signal_connect(monitor, "network-changed", G_CALLBACK(on_network), watch);
    g_bus_get(G_BUS_TYPE_SYSTEM, nullptr, on_system_bus, watch);
}

}  // namespace tandrel::shell::gtk

#pragma once
// The program's presence beside its window: the status item in the panel
// (a StatusNotifierItem through libayatana-appindicator, shown where the
// session bus has a StatusNotifierWatcher) with its menu, the desktop's
// notifications, and what brings a refresh at once (the network back, the
// machine awake). Everything here runs on the main thread.
#include <gio/gio.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/figures.hpp"
#include "app/refresh.hpp"
#include "app/warnings.hpp"
#include "relay/records.hpp"

typedef struct _AppIndicator AppIndicator;
typedef struct _GtkWidget GtkWidget;

namespace tandrel::shell::gtk {

// Whether a StatusNotifierWatcher (org.kde.StatusNotifierWatcher) is on the
// session bus now.
bool watcher_present();

class Presence {
public:
    // What the menu's items do, in the window's name.
    struct Actions {
        std::function<void()> show_window;
        std::function<void()> recharge;
        std::function<void()> refresh;
        std::function<void()> quit;
        std::function<void(const std::string&)> show_error;  // in the window's message line
        std::function<void(bool)> shown_changed;             // the item is in a panel now, or no longer
    };

    // `autostart_entry` is what 登录时启动 writes.
    Presence(GApplication* app, std::string app_id, std::string autostart_entry, Actions actions);
    ~Presence();
    Presence(const Presence&) = delete;
    Presence& operator=(const Presence&) = delete;

    // Registered with a watcher: the user can reach the program through it.
    bool shown() const { return shown_; }

    void signed_in(const relay::Account& account);
    void signed_out();
    void refreshed(const app::Figures& figures);
    // A desktop notification; activating it shows the window (app.show-window).
    void notify(const app::Alert& alert);

private:
    void rebuild();
    void autostart_toggled();
    void follow_autostart_file();
    static void on_connection(AppIndicator*, gboolean connected, gpointer self);

    GApplication* app_;
    std::string app_id_;
    std::string autostart_entry_;
    Actions actions_;
    AppIndicator* indicator_ = nullptr;
    GtkWidget* menu_ = nullptr;
    GtkWidget* autostart_item_ = nullptr;
    GFileMonitor* autostart_monitor_ = nullptr;
    bool shown_ = false;
    bool setting_check_ = false;
    std::optional<relay::Account> account_;  // signed in
    std::vector<app::ClientFigures> clients_;
    bool built_ = false;
    std::vector<std::string> lines_;  // the figures' lines the menu shows
};

// Calls `refresh` when the network comes back (GIO's network monitor) and
// when the machine wakes (logind's PrepareForSleep(false) on the system bus,
// where there is one).
void watch_network_and_sleep(std::function<void(app::Trigger)> refresh);

}  // namespace tandrel::shell::gtk

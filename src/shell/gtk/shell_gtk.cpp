// The Linux desktop shell: one GTK window with a WebKitGTK view that shows the
// embedded page, the menu bar, and the bridge between the page and the core.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/bridge.hpp"
#include "app/content.hpp"
#include "app/dispatcher.hpp"
#include "app/events.hpp"
#include "app/refresh.hpp"
#include "app/shell_config.hpp"
#include "shell/gtk/autostart.hpp"
#include "shell/gtk/installed_entry.hpp"
#include "shell/gtk/presence.hpp"
#include "shell/gtk/dark_style.hpp"
#include "shell/gtk/desktop_words.hpp"
#include "shell/gtk/first_paint.hpp"
#include "shell/gtk/script_dialog.hpp"
#include "shell/gtk/shell_gtk.hpp"
#include "shell/gtk/web_sandbox.hpp"
#include "core/handle.hpp"

namespace tandrel::shell::gtk {

namespace {

// The page's side of the core's events: each is handed to the page on the
// main thread, as a call of the page's receiver with values for arguments.
class PageEvents final : public app::Events {
public:
    void show_in(WebKitWebView* view) { view_ = view; }
    void emit(std::string_view name, const nlohmann::ordered_json& data) override;

private:
    WebKitWebView* view_ = nullptr;
};

struct Shell {
    const app::ShellConfig& config;
    app::Dispatcher& dispatcher;
    GtkApplication* app = nullptr;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitWebContext* context = nullptr;
    // Commands the page sent before the application was registered: run once
    // this process turns out to be the one instance, never in a second launch.
    std::vector<std::pair<std::string, app::Responder>> early{};
    std::future<bool> sandbox{};  // whether WebKit's sandbox can start here
    ScriptDialogOwner dialogs{};  // the page's confirm() and alert()
    PageEvents events{};
    app::Refresher* refresher = nullptr;
    bool background = false;  // the first start keeps the window hidden where the panel has the item
    std::unique_ptr<Presence> presence{};
    guint reach_timer = 0;
};

// Work for the main thread, from whichever thread has it.
void on_main(std::function<void()> work) {
    g_main_context_invoke(
        nullptr,
        [](gpointer data) -> gboolean {
            std::unique_ptr<std::function<void()>> w(static_cast<std::function<void()>*>(data));
            (*w)();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(work)));
}

// ---- content ---------------------------------------------------------------

void serve_content(WebKitURISchemeRequest* request, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto content = app::lookup(shell->config.content, path ? path : "");
    if (!content) {
        g_autoptr(GError) e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, e);
        return;
    }
    gsize size = content->bytes.size();
    g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_data(g_memdup2(content->bytes.data(), size), size, g_free);
    g_autoptr(WebKitURISchemeResponse) response = webkit_uri_scheme_response_new(stream, size);
    webkit_uri_scheme_response_set_content_type(response, std::string(content->mime).c_str());
    webkit_uri_scheme_request_finish_with_response(request, response);
}

// ---- bridge ----------------------------------------------------------------

using ReplyRef = core::Handle<WebKitScriptMessageReply, webkit_script_message_reply_unref>;
using ContextRef = core::Handle<JSCContext, g_object_unref>;

// A reply waiting to go back to the page, with the references that keep it
// (the reply's given up first); replies are sent on the main thread.
struct PendingReply {
    ContextRef js;
    ReplyRef reply;
    app::Answer answer;
};

gboolean send_reply(gpointer data) {
    std::unique_ptr<PendingReply> p(static_cast<PendingReply*>(data));
    if (p->answer.ok) {
        g_autoptr(JSCValue) value = jsc_value_new_from_json(p->js.get(), p->answer.body.c_str());
        webkit_script_message_reply_return_value(p->reply.get(), value);
    } else {
        webkit_script_message_reply_return_error_message(p->reply.get(), p->answer.body.c_str());
    }
    return G_SOURCE_REMOVE;
}

// Commands may answer from a worker thread: the reply is kept by its own
// reference until the main thread sends it.
app::Responder reply_later(WebKitScriptMessageReply* reply, JSCValue* from) {
    auto* keep = webkit_script_message_reply_ref(reply);
    auto* js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(from)));
    return [keep, js](app::Answer a) {
        g_main_context_invoke(nullptr, send_reply, new PendingReply{ContextRef(js), ReplyRef(keep), std::move(a)});
    };
}

std::string message_text(JSCValue* value) {
    g_autofree char* text = jsc_value_to_json(value, 0);
    return text ? text : "";
}

gboolean on_command(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    if (!shell->window) {
        shell->early.emplace_back(message_text(value), reply_later(reply, value));
        return TRUE;
    }
    app::handle_request(shell->dispatcher, message_text(value), reply_later(reply, value));
    return TRUE;
}

gboolean on_open(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    app::Responder respond = reply_later(reply, value);
    auto url = app::address_to_open(shell->config, message_text(value));
    if (!url) {
        respond({false, url.error()});
        return TRUE;
    }
    g_autoptr(GError) error = nullptr;  // the system's reason is not shown
    bool launched = g_app_info_launch_default_for_uri(url->c_str(), nullptr, &error);
    respond(app::opened(launched));
    return TRUE;
}

// ---- events ----------------------------------------------------------------

struct PendingEvent {
    WebKitWebView* view;
    std::string name;
    std::string data;
};

gboolean deliver_event(gpointer data) {
    std::unique_ptr<PendingEvent> e(static_cast<PendingEvent*>(data));
    static const std::string body = app::event_delivery();
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&args, "{sv}", "name", g_variant_new_string(e->name.c_str()));
    g_variant_builder_add(&args, "{sv}", "data", g_variant_new_string(e->data.c_str()));
    webkit_web_view_call_async_javascript_function(e->view, body.c_str(), -1, g_variant_builder_end(&args), nullptr,
                                                   nullptr, nullptr, nullptr, nullptr);
    return G_SOURCE_REMOVE;
}

void PageEvents::emit(std::string_view name, const nlohmann::ordered_json& data) {
    if (!view_) return;
    g_main_context_invoke(nullptr, deliver_event, new PendingEvent{view_, std::string(name), app::event_data_text(data)});
}

#if NURELO_DEV_OVERRIDES
// Developer builds: the tests hand the page an event through the application's
// action "dev-emit-event" (name, the data's JSON text), by the core's own way.
void dev_emit_event(GSimpleAction*, GVariant* parameter, gpointer data) {
    const char* name = nullptr;
    const char* text = nullptr;
    g_variant_get(parameter, "(&s&s)", &name, &text);
    app::emit_text(static_cast<Shell*>(data)->dispatcher.events(), name, text);
}
#endif

// ---- page scripts and navigation ---------------------------------------------

void add_user_scripts(WebKitUserContentManager* manager, const app::ShellConfig& config) {
    for (const std::string& source : app::page_scripts(config)) {
        g_autoptr(WebKitUserScript) script =
            webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(manager, script);
    }
}

// A new window is never opened, and the view never leaves the app's own page.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        const char* uri = webkit_uri_request_get_uri(request);
        if (!app::own_page(uri ? uri : "")) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
    }
    return FALSE;
}

// ---- menu bar --------------------------------------------------------------

void editing(GSimpleAction* action, GVariant*, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    const char* name = g_action_get_name(G_ACTION(action));
    std::string_view n = name;
    const char* command = n == "undo"     ? WEBKIT_EDITING_COMMAND_UNDO
                          : n == "redo"   ? WEBKIT_EDITING_COMMAND_REDO
                          : n == "cut"    ? WEBKIT_EDITING_COMMAND_CUT
                          : n == "copy"   ? WEBKIT_EDITING_COMMAND_COPY
                          : n == "paste"  ? WEBKIT_EDITING_COMMAND_PASTE
                                          : WEBKIT_EDITING_COMMAND_SELECT_ALL;
    webkit_web_view_execute_editing_command(shell->view, command);
}

// The About window: the icon, the product name, the version and the relay
// it talks to; its own words are GTK's, in the desktop's language.
void about(GSimpleAction*, GVariant*, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    const app::ShellConfig& config = shell->config;
    std::string name(config.identity.product_name), version(config.identity.version), id(config.identity.identifier);
    const std::string& origin = config.service_site_url;
    // The installed icon where the desktop has it, else the window's own.
    if (gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), id.c_str())) {
        gtk_show_about_dialog(GTK_WINDOW(shell->window), "program-name", name.c_str(), "version", version.c_str(),
                              "logo-icon-name", id.c_str(), "website", origin.c_str(), "website-label", origin.c_str(),
                              nullptr);
    } else {
        gtk_show_about_dialog(GTK_WINDOW(shell->window), "program-name", name.c_str(), "version", version.c_str(),
                              "logo", gtk_window_get_icon(GTK_WINDOW(shell->window)), "website", origin.c_str(),
                              "website-label", origin.c_str(), nullptr);
    }
}

void quit(GSimpleAction*, GVariant*, gpointer data) { g_application_quit(G_APPLICATION(static_cast<Shell*>(data)->app)); }

void minimize(GSimpleAction*, GVariant*, gpointer data) { gtk_window_iconify(GTK_WINDOW(static_cast<Shell*>(data)->window)); }

void close_window(GSimpleAction*, GVariant*, gpointer data) { gtk_window_close(GTK_WINDOW(static_cast<Shell*>(data)->window)); }

void toggle_maximize(GSimpleAction*, GVariant*, gpointer data) {
    auto* w = GTK_WINDOW(static_cast<Shell*>(data)->window);
    gtk_window_is_maximized(w) ? gtk_window_unmaximize(w) : gtk_window_maximize(w);
}

void toggle_fullscreen(GSimpleAction*, GVariant*, gpointer data) {
    auto* w = static_cast<Shell*>(data)->window;
    GdkWindow* gw = gtk_widget_get_window(w);
    bool full = gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_FULLSCREEN);
    full ? gtk_window_unfullscreen(GTK_WINDOW(w)) : gtk_window_fullscreen(GTK_WINDOW(w));
}

// The menu bar of the desktop's usual kind. Items of the macOS menu that
// mean nothing here (Services, Hide Others, an empty Help) are left out, so
// every item shown does something.
GMenuModel* install_menu(Shell& shell) {
    const GActionEntry app_actions[] = {
        {"about", about, nullptr, nullptr, nullptr, {}},
        {"hide", minimize, nullptr, nullptr, nullptr, {}},
        {"quit", quit, nullptr, nullptr, nullptr, {}},
        {"close", close_window, nullptr, nullptr, nullptr, {}},
        {"undo", editing, nullptr, nullptr, nullptr, {}},
        {"redo", editing, nullptr, nullptr, nullptr, {}},
        {"cut", editing, nullptr, nullptr, nullptr, {}},
        {"copy", editing, nullptr, nullptr, nullptr, {}},
        {"paste", editing, nullptr, nullptr, nullptr, {}},
        {"select-all", editing, nullptr, nullptr, nullptr, {}},
        {"fullscreen", toggle_fullscreen, nullptr, nullptr, nullptr, {}},
        {"minimize", minimize, nullptr, nullptr, nullptr, {}},
        {"maximize", toggle_maximize, nullptr, nullptr, nullptr, {}},
    };
    g_action_map_add_action_entries(G_ACTION_MAP(shell.app), app_actions, G_N_ELEMENTS(app_actions), &shell);

    struct Accel { const char* action; const char* keys[3]; };
    const Accel accels[] = {
        {"app.hide", {"<Primary>h", nullptr}},       {"app.quit", {"<Primary>q", nullptr}},
        {"app.close", {"<Primary>w", nullptr}},      {"app.undo", {"<Primary>z", nullptr}},
        {"app.redo", {"<Primary><Shift>z", nullptr}}, {"app.cut", {"<Primary>x", nullptr}},
        {"app.copy", {"<Primary>c", nullptr}},       {"app.paste", {"<Primary>v", nullptr}},
        {"app.select-all", {"<Primary>a", nullptr}}, {"app.fullscreen", {"F11", nullptr}},
        {"app.minimize", {"<Primary>m", nullptr}},
    };
    for (const auto& a : accels) gtk_application_set_accels_for_action(shell.app, a.action, a.keys);

    // A submenu of sections, each a list of (label, action).
    using Section = std::initializer_list<std::pair<const char*, const char*>>;
    auto submenu = [](GMenu* bar, const char* title, std::initializer_list<Section> sections) {
        g_autoptr(GMenu) menu = g_menu_new();
        for (const Section& items : sections) {
            g_autoptr(GMenu) section = g_menu_new();
            for (auto [label, action] : items) g_menu_append(section, label, action);
            g_menu_append_section(menu, nullptr, G_MENU_MODEL(section));
        }
        g_menu_append_submenu(bar, title, G_MENU_MODEL(menu));
    };

    // The desktop's language: Chinese under a Chinese locale, else English.
    const std::string product(shell.config.identity.product_name);
    auto w = [&product](Word word_id) { return word(word_id, product); };
    const std::string about_label = w(Word::about), hide_label = w(Word::hide), quit_label = w(Word::quit),
                      close_label = w(Word::close_window), undo = w(Word::undo), redo = w(Word::redo),
                      cut = w(Word::cut), copy = w(Word::copy), paste = w(Word::paste),
                      select_all = w(Word::select_all), full_screen = w(Word::full_screen),
                      minimize_label = w(Word::minimize), zoom = w(Word::zoom);
    GMenu* bar = g_menu_new();
    submenu(bar, product.c_str(),
            {{{about_label.c_str(), "app.about"}}, {{hide_label.c_str(), "app.hide"}}, {{quit_label.c_str(), "app.quit"}}});
    submenu(bar, w(Word::file).c_str(), {{{close_label.c_str(), "app.close"}}});
    submenu(bar, w(Word::edit).c_str(),
            {{{undo.c_str(), "app.undo"}, {redo.c_str(), "app.redo"}},
             {{cut.c_str(), "app.cut"}, {copy.c_str(), "app.copy"}, {paste.c_str(), "app.paste"},
              {select_all.c_str(), "app.select-all"}}});
    submenu(bar, w(Word::view).c_str(), {{{full_screen.c_str(), "app.fullscreen"}}});
    submenu(bar, w(Word::window).c_str(),
            {{{minimize_label.c_str(), "app.minimize"}, {zoom.c_str(), "app.maximize"}}, {{close_label.c_str(), "app.close"}}});
    // Also published on the session bus with the application's actions, as
    // desktops with a global menu read it; the window shows its own copy.
    gtk_application_set_menubar(shell.app, G_MENU_MODEL(bar));
    return G_MENU_MODEL(bar);
}

// ---- window ----------------------------------------------------------------

// The desktop's text scale, as the web view applies it to the page: the
// screen's font resolution against the usual 96 dpi (GNOME's
// text-scaling-factor, GDK_DPI_SCALE).
double text_scale(GtkWidget* widget) {
    double dpi = gdk_screen_get_resolution(gtk_widget_get_screen(widget));
    return dpi > 0 ? dpi / 96.0 : 1.0;
}

void set_window_icon(GtkWindow* window, std::string_view rgba) {
    if (rgba.empty()) return;
    g_autoptr(GBytes) bytes = g_bytes_new(rgba.data(), rgba.size());
    g_autoptr(GdkPixbuf) icon = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, app::kWindowIconSide,
                                                          app::kWindowIconSide, app::kWindowIconSide * 4);
    gtk_window_set_icon(window, icon);
}

WebKitWebContext* make_context(Shell& shell) {
    // Local storage lives in an explicit directory named for the application,
    // never in a default derived from the executable's name.
    std::string id(shell.config.identity.identifier);
    g_autofree char* data_dir = g_build_filename(g_get_user_data_dir(), id.c_str(), nullptr);
    g_autofree char* cache_dir = g_build_filename(g_get_user_cache_dir(), id.c_str(), nullptr);
    g_autoptr(WebKitWebsiteDataManager) data =
        webkit_website_data_manager_new("base-data-directory", data_dir, "base-cache-directory", cache_dir, nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    confine_web_processes(context, shell.sandbox);
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    const std::string scheme(app::kScheme);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve_content, &shell, nullptr);
    return context;
}

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
    return static_cast<Shell*>(data)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    g_autoptr(WebKitApplicationInfo) info = webkit_application_info_new();
    webkit_application_info_set_name(info, std::string(shell->config.identity.product_name).c_str());
    webkit_application_info_set_version(info, NURELO_VERSION_MAJOR, NURELO_VERSION_MINOR, NURELO_VERSION_PATCH);
    webkit_automation_session_set_application_info(session, info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), shell);
}

// On an X11 screen without a compositing manager (i3, Openbox, a bare
// session, Xvfb), WebKit's accelerated compositing leaves what a menu or a
// dialog covered grey once it closes, until something else repaints: there
// the page is drawn without it. A composited screen, and Wayland, keep
// WebKit's own choice.
void choose_rendering(WebKitWebView* view) {
#ifdef GDK_WINDOWING_X11
    GdkDisplay* display = gdk_display_get_default();
    if (display && GDK_IS_X11_DISPLAY(display) && !gdk_screen_is_composited(gdk_display_get_default_screen(display)))
        webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
#else
    (void)view;
#endif
}

// The work area of the monitor the window opens on (the primary one, or
// the first), or none.
GdkRectangle start_work_area() {
    GdkRectangle area{0, 0, 0, 0};
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return area;
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (monitor) gdk_monitor_get_workarea(monitor, &area);
    return area;
}

void on_view_close(WebKitWebView*, gpointer data) { gtk_window_close(GTK_WINDOW(static_cast<Shell*>(data)->window)); }

// The view starts loading the page before the application registers on the
// session bus, so that the web process starts while the registration and
// GTK's start-up go on; the window takes the view once it is built.
void load_page(Shell& shell) {
    const app::ShellConfig& config = shell.config;
    shell.context = make_context(shell);
    g_autoptr(WebKitUserContentManager) manager = webkit_user_content_manager_new();
    add_user_scripts(manager, config);
    g_signal_connect(manager, "script-message-with-reply-received::tandrel", G_CALLBACK(on_command), &shell);
    g_signal_connect(manager, "script-message-with-reply-received::opener", G_CALLBACK(on_open), &shell);
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, "tandrel", nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, "opener", nullptr);
#if NURELO_DEV_OVERRIDES
    add_first_paint_probe(manager);
#endif

    if (config.automation) {
        webkit_web_context_set_automation_allowed(shell.context, TRUE);
        g_signal_connect(shell.context, "automation-started", G_CALLBACK(on_automation_started), &shell);
    }
    shell.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shell.context,
                                              "user-content-manager", manager, "is-controlled-by-automation",
                                              config.automation ? TRUE : FALSE, nullptr));
    g_object_ref_sink(shell.view);
    g_signal_connect(shell.view, "decide-policy", G_CALLBACK(on_decide_policy), &shell);
    g_signal_connect(shell.view, "close", G_CALLBACK(on_view_close), &shell);
    g_signal_connect(shell.view, "script-dialog", G_CALLBACK(on_script_dialog), &shell.dialogs);
    choose_rendering(shell.view);

    shell.events.show_in(shell.view);
    shell.dispatcher.events().listen(&shell.events);

    std::string start = app::start_uri(config);
    webkit_web_view_load_uri(shell.view, start.c_str());
}

// ---- the window and the status item ------------------------------------------

void present_window(Shell& shell) {
    if (shell.window) gtk_window_present(GTK_WINDOW(shell.window));
}

bool window_hidden(const Shell& shell) { return shell.window && !gtk_widget_get_visible(shell.window); }

bool item_shown(const Shell& shell) { return shell.presence && shell.presence->shown(); }

// How long a hidden window waits for the panel to show the item again (a
// panel restarting) before it shows itself.
constexpr guint kReachSeconds = 10;

// Nothing of ours runs without a way to reach it: a hidden window whose item
// no panel shows comes back, unless the panel takes the item again soon.
void keep_reachable(Shell& shell) {
    if (!window_hidden(shell) || item_shown(shell) || shell.reach_timer) return;
    shell.reach_timer = g_timeout_add_seconds(kReachSeconds, [](gpointer data) -> gboolean {
        auto* shell = static_cast<Shell*>(data);
        shell->reach_timer = 0;
        if (window_hidden(*shell) && !item_shown(*shell)) present_window(*shell);
        return G_SOURCE_REMOVE;
    }, &shell);
}

// With the item in a panel, closing the window hides it and the program goes
// on; without one, closing quits, as it always did.
gboolean on_delete(GtkWidget* window, GdkEvent*, gpointer data) {
    if (!item_shown(*static_cast<Shell*>(data))) return FALSE;
    gtk_widget_hide(window);
    return TRUE;
}

void show_window_action(GSimpleAction*, GVariant*, gpointer data) { present_window(*static_cast<Shell*>(data)); }

// The panel's 充值: the page's one permitted address, in the default browser.
void recharge(Shell& shell) {
    const std::string& url = shell.config.permitted_open_url;
    g_autoptr(GError) error = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error))
        app::emit(shell.dispatcher.events(), app::table::kShellError,
                  std::string("无法打开默认浏览器，请手动访问 " + url + " 充值。"));
}

// The status item, and the refresher told where its findings go: the item's
// menu, the notifications, and the window for what the user asked.
void start_presence(Shell& shell) {
    Presence::Actions actions;
    actions.show_window = [&shell] { present_window(shell); };
    actions.recharge = [&shell] { recharge(shell); };
    actions.refresh = [&shell] { shell.refresher->refresh_now(app::Trigger::user); };
    actions.quit = [&shell] { g_application_quit(G_APPLICATION(shell.app)); };
    actions.show_error = [&shell](const std::string& text) {
        app::emit(shell.dispatcher.events(), app::table::kShellError, text);
    };
    actions.shown_changed = [&shell](bool) { keep_reachable(shell); };
    const std::string id(shell.config.identity.identifier);
    shell.presence = std::make_unique<Presence>(G_APPLICATION(shell.app), id,
                                                autostart_entry(kInstalledEntry, autostart_exec()), actions);

    app::Refresher::Hooks hooks;
    hooks.signed_in = [&shell](const relay::Account& account) {
        on_main([&shell, account] { shell.presence->signed_in(account); });
    };
    hooks.signed_out = [&shell] { on_main([&shell] { shell.presence->signed_out(); }); };
    hooks.refreshed = [&shell](const app::Figures& figures, app::Trigger) {
        on_main([&shell, figures] { shell.presence->refreshed(figures); });
    };
    hooks.session_ended = [&shell](app::Trigger trigger) {
        on_main([&shell, trigger] {
            shell.presence->signed_out();
            // The answer to the user's 刷新 is the sign-in view, with why.
            if (trigger == app::Trigger::user) present_window(shell);
        });
    };
    hooks.alert = [&shell](const app::Alert& alert) { on_main([&shell, alert] { shell.presence->notify(alert); }); };
    shell.refresher->start(std::move(hooks));
    watch_network_and_sleep([&shell](app::Trigger trigger) { shell.refresher->refresh_now(trigger); });
}

void activate(GtkApplication* app, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    if (shell->window) {  // a second launch brings the one window forward
        present_window(*shell);
        return;
    }
    const app::ShellConfig& config = shell->config;
    g_autoptr(GMenuModel) menu = install_menu(*shell);
#if NURELO_DEV_OVERRIDES
    const GActionEntry dev_actions[] = {{"dev-emit-event", dev_emit_event, "(ss)", nullptr, nullptr, {}}};
    g_action_map_add_action_entries(G_ACTION_MAP(app), dev_actions, G_N_ELEMENTS(dev_actions), shell);
#endif
    // What a notification's activation runs.
    const GActionEntry presence_actions[] = {{"show-window", show_window_action, nullptr, nullptr, nullptr, {}}};
    g_action_map_add_action_entries(G_ACTION_MAP(app), presence_actions, G_N_ELEMENTS(presence_actions), shell);

    shell->window = gtk_application_window_new(app);
    gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(shell->window), FALSE);
    GtkWindow* window = GTK_WINDOW(shell->window);
    gtk_window_set_title(window, std::string(config.window.title).c_str());
    gtk_window_set_resizable(window, TRUE);
    set_window_icon(window, config.window_icon_rgba);
    // The sizes are the web view's own: the menu bar sits above them.
    GtkWidget* menubar = gtk_menu_bar_new_from_model(menu);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_start(GTK_BOX(box), menubar, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(shell->view), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window), box);
    // The sizes are CSS pixels: with large text the page is zoomed, so the
    // window grows with it and the page keeps its own width.
    // Never larger than the screen's work area, menu bar included: there
    // the page scrolls inside and keeps its message line in view.
    gtk_widget_show_all(box);
    int menubar_height = 0;
    gtk_widget_get_preferred_height(menubar, nullptr, &menubar_height);
    const GdkRectangle area = start_work_area();
    const app::WindowConfig size = app::fitted_to_area(app::scaled_for_text(config.window, text_scale(shell->window)),
                                                       area.width, area.height, menubar_height);
    gtk_widget_set_size_request(GTK_WIDGET(shell->view), size.min_width, size.min_height);
    gtk_window_set_default_size(window, size.width, size.height + menubar_height);
    shell->dialogs = {window, std::string(config.identity.product_name)};
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), shell);

    start_presence(*shell);
    // --background keeps the window hidden only where a panel can show the item.
    if (shell->background && watcher_present()) {
        keep_reachable(*shell);
    } else {
        gtk_widget_show_all(shell->window);
        gtk_window_present(window);
    }
    shell->background = false;
    for (auto& [text, respond] : shell->early) app::handle_request(shell->dispatcher, text, std::move(respond));
    shell->early.clear();
}

}  // namespace

core::Result<void> run_shell(const app::ShellConfig& config, app::Dispatcher& dispatcher, app::Refresher& refresher,
                             bool background) {
    // Before any thread or web process starts: the environment WebKit reads.
    app::avoid_known_bad_renderers("/");
    auto sandbox = check_sandbox();  // meanwhile GTK starts
    if (!gtk_init_check(nullptr, nullptr)) return core::err("failed to initialise GTK: cannot open display");
    follow_desktop_style();
    std::string id(config.identity.identifier);
#ifdef GDK_WINDOWING_WAYLAND
    // GTK 3 names the xdg-toplevel after the program (app_id); Wayland shells
    // find the window's name and icon by the desktop entry's id. X11 keeps
    // its WM_CLASS (the entry's StartupWMClass).
    if (GDK_IS_WAYLAND_DISPLAY(gdk_display_get_default())) g_set_prgname(id.c_str());
#endif
    // Keychain commands may wait for the keyring's unlock prompt or for a
    // service that does not answer; the window keeps painting meanwhile.
    dispatcher.use_serial_lane();
    Shell shell{config, dispatcher};
    shell.sandbox = std::move(sandbox);
    shell.refresher = &refresher;
    shell.background = background;
    shell.app = gtk_application_new(id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
    g_set_application_name(std::string(config.identity.product_name).c_str());
    g_signal_connect(shell.app, "activate", G_CALLBACK(activate), &shell);
    // A second start in the background (the login's autostart while the
    // program runs already) has nothing to show.
    // The process ends right after (run's _Exit); finalising a registered
    // application that never ran only earns GLib's warning.
    if (background && g_application_register(G_APPLICATION(shell.app), nullptr, nullptr) &&
        g_application_get_is_remote(G_APPLICATION(shell.app)))
        return {};
    load_page(shell);
    int status = g_application_run(G_APPLICATION(shell.app), 0, nullptr);
    dispatcher.events().listen(nullptr);
    g_clear_object(&shell.app);
    if (status != 0) return core::err("the application ended with status " + std::to_string(status));
    return {};
}

}  // namespace tandrel::shell::gtk

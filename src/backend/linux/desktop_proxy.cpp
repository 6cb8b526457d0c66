// The proxy of a relay call: the environment's first, as the terminal
// convention has it; else the desktop's through GIO's default resolver
// (GNOME's settings through glib-networking, KDE's and proxy scripts (PAC)
// through libproxy where that is installed, nothing where neither is).
//
// The resolver keeps what it read and reads again only when the settings'
// change signals arrive, which come through the main context it was made
// in. A command has no main loop of its own, so the resolver lives on one
// thread of ours that runs its own loop for the life of the process: a
// setting turned off there is seen by the next call.
#include <arpa/inet.h>
#include <gio/gio.h>

#include <array>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "backend/linux/proxy_route.hpp"
#include "core/os/proxy.hpp"

namespace tandrel::core::os {
namespace {

// GNOME's resolver reads these and stops the program when one is not
// installed (a hand-made or broken XDG_DATA_DIRS).
bool proxy_schemas_installed() {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (!source) return false;
    for (const char* id : {"org.gnome.system.proxy", "org.gnome.system.proxy.http", "org.gnome.system.proxy.https",
                           "org.gnome.system.proxy.ftp", "org.gnome.system.proxy.socks"}) {
        GSettingsSchema* schema = g_settings_schema_source_lookup(source, id, TRUE);
        if (!schema) return false;
        g_settings_schema_unref(schema);
    }
    return true;
}

// GIO's default resolver where GNOME's would be, but its schemas are not
// installed: it names no proxy, so that the desktop's setting is "none".
// GIO makes its default resolver for every connection it proxies (its
// address enumerator asks for one even when it is handed another), so the
// check must come before GIO chooses, not only before we ask.
struct NoSettingsResolver {
    GObject parent;
};
struct NoSettingsResolverClass {
    GObjectClass parent;
};

gboolean no_settings_supported(GProxyResolver*) {
    const char* desktops = g_getenv("XDG_CURRENT_DESKTOP");
    return desktops && std::strstr(desktops, "GNOME") && !proxy_schemas_installed();
}

gchar** no_settings_lookup(GProxyResolver*, const gchar*, GCancellable* cancellable, GError** error) {
    if (g_cancellable_set_error_if_cancelled(cancellable, error)) return nullptr;
    const gchar* direct[] = {"direct://", nullptr};
    return g_strdupv(const_cast<gchar**>(direct));
}

void no_settings_lookup_async(GProxyResolver* resolver, const gchar* uri, GCancellable* cancellable,
                              GAsyncReadyCallback callback, gpointer user) {
    GTask* task = g_task_new(resolver, cancellable, callback, user);
    GError* error = nullptr;
    if (gchar** proxies = no_settings_lookup(resolver, uri, cancellable, &error))
        g_task_return_pointer(task, proxies, reinterpret_cast<GDestroyNotify>(g_strfreev));
    else
        g_task_return_error(task, error);
    g_object_unref(task);
}

gchar** no_settings_lookup_finish(GProxyResolver*, GAsyncResult* result, GError** error) {
    return static_cast<gchar**>(g_task_propagate_pointer(G_TASK(result), error));
}

void no_settings_resolver_iface_init(GProxyResolverInterface* iface) {
    iface->is_supported = no_settings_supported;
    iface->lookup = no_settings_lookup;
    iface->lookup_async = no_settings_lookup_async;
    iface->lookup_finish = no_settings_lookup_finish;
}

G_DEFINE_TYPE_WITH_CODE(NoSettingsResolver, no_settings_resolver, G_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(G_TYPE_PROXY_RESOLVER, no_settings_resolver_iface_init))
void no_settings_resolver_class_init(NoSettingsResolverClass*) {}
void no_settings_resolver_init(NoSettingsResolver*) {}

}  // namespace
}  // namespace tandrel::core::os

namespace tandrel::backend::linux_ {

void guard_default_proxy_resolver() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Above GNOME's resolver (80), and asked before it.
        GIOExtensionPoint* point = g_io_extension_point_register(G_PROXY_RESOLVER_EXTENSION_POINT_NAME);
        g_io_extension_point_set_required_type(point, G_TYPE_PROXY_RESOLVER);
        g_io_extension_point_implement(G_PROXY_RESOLVER_EXTENSION_POINT_NAME, core::os::no_settings_resolver_get_type(),
                                       "nurelo-no-desktop-settings", 90);
    });
}

}  // namespace tandrel::backend::linux_

namespace tandrel::core::os {
namespace {

class ResolverThread {
public:
    static ResolverThread& get() {
        // Never stopped: commands may still be asking when the process ends.
        static ResolverThread* thread = new ResolverThread();
        return *thread;
    }

    GMainContext* context() const { return context_; }

private:
    ResolverThread() : context_(g_main_context_new()) {
        backend::linux_::guard_default_proxy_resolver();
        std::thread([ctx = context_] {
            g_main_context_push_thread_default(ctx);
            // Made here, so that its settings' signals come to this loop.
            (void)g_proxy_resolver_get_default();
            GMainLoop* loop = g_main_loop_new(ctx, FALSE);
            g_main_loop_run(loop);
        }).detach();
    }

    GMainContext* context_;
};

using Answer = std::expected<std::optional<ProxyServer>, ProxyLookupFailed>;
using RouteAnswer = std::expected<std::optional<backend::linux_::ProxyRoute>, ProxyLookupFailed>;

// One lookup, shared by the asking thread and the resolver's thread; the
// asker may have given up before the answer comes.
struct Lookup {
    std::string url;
    GCancellable* cancellable = g_cancellable_new();
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    RouteAnswer answer = std::unexpected(ProxyLookupFailed{});

    ~Lookup() { g_object_unref(cancellable); }
};

bool speaks(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "socks5" || scheme == "socks4";
}

// `uri` taken apart; nullopt when it does not parse as a proxy's address.
std::optional<ProxyServer> server_of(const char* uri, std::string scheme) {
    GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_HAS_PASSWORD, nullptr);
    if (!parsed) return std::nullopt;
    const char* host = g_uri_get_host(parsed);
    const int port = g_uri_get_port(parsed);
    const char* user = g_uri_get_user(parsed);
    const char* password = g_uri_get_password(parsed);
    ProxyServer server{std::move(scheme), host ? host : "", port, user ? user : "", password ? password : ""};
    g_uri_unref(parsed);
    // GLib takes a host with spaces or brackets in it; no proxy has one.
    const bool bad_host = server.host.empty() || server.host.find_first_of("/?#@[]\\ \t\r\n") != std::string::npos;
    if (bad_host || server.port < 1 || server.port > 65535) return std::nullopt;
    return server;
}

// The first answer that is a direct connection or a proxy of a kind we
// speak; answers of other kinds are passed over, as GIO itself does. A
// proxy of a kind we speak that does not parse fails the lookup rather than
// going on to the next, which might be a direct connection around it.
RouteAnswer choose(gchar** proxies) {
    if (!proxies) return std::unexpected(ProxyLookupFailed{});
    for (gchar** p = proxies; *p; ++p) {
        gchar* scheme = g_uri_parse_scheme(*p);
        if (!scheme) return std::unexpected(ProxyLookupFailed{});
        const std::string name(scheme);
        g_free(scheme);
        if (name == "direct") return std::optional<backend::linux_::ProxyRoute>{};
        if (!speaks(name)) continue;
        auto server = server_of(*p, name);
        if (!server) return std::unexpected(ProxyLookupFailed{});
        return backend::linux_::ProxyRoute{*p, std::move(*server)};
    }
    return std::unexpected(ProxyLookupFailed{});
}

void on_answer(GObject* source, GAsyncResult* result, gpointer user) {
    std::unique_ptr<std::shared_ptr<Lookup>> hold(static_cast<std::shared_ptr<Lookup>*>(user));
    Lookup& lookup = **hold;
    gchar** proxies = g_proxy_resolver_lookup_finish(G_PROXY_RESOLVER(source), result, nullptr);
    RouteAnswer answer = choose(proxies);
    g_strfreev(proxies);
    std::lock_guard lock(lookup.mutex);
    lookup.answer = std::move(answer);
    lookup.done = true;
    lookup.done_cv.notify_all();
}

gboolean start(gpointer user) {
    auto* hold = static_cast<std::shared_ptr<Lookup>*>(user);
    Lookup& lookup = **hold;
    g_proxy_resolver_lookup_async(g_proxy_resolver_get_default(), lookup.url.c_str(), lookup.cancellable, on_answer,
                                  hold);
    return G_SOURCE_REMOVE;
}

RouteAnswer desktop_route(const std::string& url, std::chrono::milliseconds deadline) {
    auto lookup = std::make_shared<Lookup>();
    lookup->url = url;
    g_main_context_invoke(ResolverThread::get().context(), start, new std::shared_ptr<Lookup>(lookup));
    {
        std::unique_lock lock(lookup->mutex);
        if (lookup->done_cv.wait_for(lock, deadline, [&] { return lookup->done; })) return std::move(lookup->answer);
    }
    // A resolver that cannot be cancelled answers into the shared lookup
    // later, which then goes with its last holder.
    g_cancellable_cancel(lookup->cancellable);
    return std::unexpected(ProxyLookupFailed{});
}

// ---- the environment ---------------------------------------------------------

// The proxy variable an https address takes, as libcurl reads them.
const char* environment_proxy() {
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        if (const char* value = std::getenv(name); value && *value) return value;
    return nullptr;
}

// GIO's name for a proxy kind written in the environment. Every SOCKS 5
// proxy is handed the relay's name, as GIO (and so the web view) does.
const char* gio_scheme(std::string_view scheme) {
    if (scheme == "http") return "http";
    if (scheme == "https") return "https";
    if (scheme == "socks5" || scheme == "socks5h") return "socks5";
    if (scheme == "socks4a") return "socks4a";
    if (scheme == "socks4" || scheme == "socks") return "socks4";
    return nullptr;
}

// User and password stay as written (percent-encoded); GIO decodes them.
constexpr GUriFlags kEncodedUserinfo = static_cast<GUriFlags>(G_URI_FLAGS_HAS_PASSWORD | G_URI_FLAGS_ENCODED);

// "[scheme://][user[:password]@]host[:port][/]" as libcurl takes it: no
// scheme is http, no port 1080 (443 for an https proxy).
RouteAnswer environment_route(std::string_view value) {
    std::string text(value);
    if (text.find("://") == std::string::npos) text = "http://" + text;
    gchar* written = g_uri_parse_scheme(text.c_str());
    if (!written) return std::unexpected(ProxyLookupFailed{});
    gchar* lower = g_ascii_strdown(written, -1);
    g_free(written);
    const char* scheme = gio_scheme(lower);
    const bool tls = std::string_view(lower) == "https";
    g_free(lower);
    if (!scheme) return std::unexpected(ProxyLookupFailed{});
    GUri* parsed = g_uri_parse(text.c_str(), kEncodedUserinfo,
                               nullptr);
    if (!parsed) return std::unexpected(ProxyLookupFailed{});
    const int port = g_uri_get_port(parsed) == -1 ? (tls ? 443 : 1080) : g_uri_get_port(parsed);
    gchar* uri = g_uri_join_with_user(kEncodedUserinfo, scheme,
                            g_uri_get_user(parsed), g_uri_get_password(parsed), nullptr, g_uri_get_host(parsed), port,
                            "", nullptr, nullptr);
    g_uri_unref(parsed);
    if (!uri) return std::unexpected(ProxyLookupFailed{});
    auto server = server_of(uri, scheme == std::string_view("socks4a") ? "socks4" : scheme);
    RouteAnswer answer = server ? RouteAnswer(backend::linux_::ProxyRoute{uri, std::move(*server)})
                                : RouteAnswer(std::unexpected(ProxyLookupFailed{}));
    g_free(uri);
    return answer;
}

bool blank(char c) { return c == ' ' || c == '\t'; }

// Whether address `host` lies in `token`'s network ("address" or
// "address/bits"), both of the same family.
bool in_network(int family, const std::string& host, std::string_view token) {
    std::array<unsigned char, 16> a{}, b{};
    const std::size_t slash = token.find('/');
    const std::string base(token.substr(0, slash));
    const int width = family == AF_INET ? 32 : 128;
    int bits = width;
    if (slash != std::string_view::npos) {
        bits = std::atoi(std::string(token.substr(slash + 1)).c_str());
        if (bits <= 0 || bits > width) bits = width;
    }
    if (inet_pton(family, host.c_str(), a.data()) != 1 || inet_pton(family, base.c_str(), b.data()) != 1) return false;
    for (int i = 0; i < bits; ++i) {
        const int byte = i / 8, bit = 7 - i % 8;
        if (((a[byte] >> bit) & 1) != ((b[byte] >> bit) & 1)) return false;
    }
    return true;
}

// Whether no_proxy exempts `host` (a name, or an address; IPv6 without
// brackets), as libcurl reads the list: entries apart by commas or blanks;
// "*" alone exempts every host; a name exempts itself and every name under
// it (dots before or after it change nothing); an address exempts itself,
// "address/bits" its network.
bool exempted(std::string host, std::string_view list) {
    if (list == "*") return true;
    std::array<unsigned char, 16> scratch{};
    const int family = inet_pton(AF_INET, host.c_str(), scratch.data()) == 1    ? AF_INET
                       : inet_pton(AF_INET6, host.c_str(), scratch.data()) == 1 ? AF_INET6
                                                                               : 0;
    if (family == 0 && !host.empty() && host.back() == '.') host.pop_back();
    std::size_t at = 0;
    while (at < list.size()) {
        while (at < list.size() && (blank(list[at]) || list[at] == ',')) ++at;
        const std::size_t start = at;
        while (at < list.size() && !blank(list[at]) && list[at] != ',') ++at;
        std::string_view token = list.substr(start, at - start);
        if (token.empty()) continue;
        if (family != 0) {
            if (in_network(family, host, token)) return true;
            continue;
        }
        if (token.back() == '.') token.remove_suffix(1);
        if (!token.empty() && token.front() == '.') token.remove_prefix(1);
        if (token.empty() || token.size() > host.size()) continue;
        const std::string_view tail = std::string_view(host).substr(host.size() - token.size());
        const bool at_label = token.size() == host.size() || host[host.size() - token.size() - 1] == '.';
        if (at_label && g_ascii_strncasecmp(tail.data(), token.data(), token.size()) == 0) return true;
    }
    return false;
}

bool exempted_by_environment(const std::string& url) {
    const char* list = std::getenv("no_proxy");
    if (!list) list = std::getenv("NO_PROXY");
    if (!list || !*list) return false;
    GUri* parsed = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
    if (!parsed) return false;
    const char* host = g_uri_get_host(parsed);
    const bool exempt = host && exempted(host, list);
    g_uri_unref(parsed);
    return exempt;
}

}  // namespace

Answer desktop_proxy_for(const std::string& url, std::chrono::milliseconds deadline) {
    auto route = desktop_route(url, deadline);
    if (!route) return std::unexpected(route.error());
    if (!*route) return std::optional<ProxyServer>{};
    return std::move((*route)->server);
}

}  // namespace tandrel::core::os

namespace tandrel::backend::linux_ {

std::expected<std::optional<ProxyRoute>, core::os::ProxyLookupFailed> proxy_route(const std::string& url,
                                                                                  std::chrono::milliseconds deadline) {
    if (core::os::exempted_by_environment(url)) return std::optional<ProxyRoute>{};
    // A proxy in the environment wins, and the desktop is not asked.
    if (const char* named = core::os::environment_proxy()) return core::os::environment_route(named);
    return core::os::desktop_route(url, deadline);
}

}  // namespace tandrel::backend::linux_

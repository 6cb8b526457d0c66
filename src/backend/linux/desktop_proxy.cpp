// The desktop's proxy through GIO's default resolver: GNOME's settings
// through glib-networking, KDE's and proxy scripts (PAC) through libproxy
// where that is installed, nothing (always direct) where neither is.
//
// The resolver keeps what it read and reads again only when the settings'
// change signals arrive, which come through the main context it was made
// in. A command has no main loop of its own, so the resolver lives on one
// thread of ours that runs its own loop for the life of the process: a
// setting turned off there is seen by the next call.
#include "core/os/proxy.hpp"

#include <gio/gio.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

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

// One lookup, shared by the asking thread and the resolver's thread; the
// asker may have given up before the answer comes.
struct Lookup {
    std::string url;
    GCancellable* cancellable = g_cancellable_new();
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    Answer answer = std::unexpected(ProxyLookupFailed{});

    ~Lookup() { g_object_unref(cancellable); }
};

bool speaks(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "socks5" || scheme == "socks4";
}

// The first answer that is a direct connection or a proxy of a kind we
// speak; answers of other kinds are passed over, as GIO itself does. A
// proxy of a kind we speak that does not parse fails the lookup rather than
// going on to the next, which might be a direct connection around it.
Answer choose(gchar** proxies) {
    if (!proxies) return std::unexpected(ProxyLookupFailed{});
    for (gchar** p = proxies; *p; ++p) {
        gchar* scheme = g_uri_parse_scheme(*p);
        if (!scheme) return std::unexpected(ProxyLookupFailed{});
        const std::string name(scheme);
        g_free(scheme);
        if (name == "direct") return std::optional<ProxyServer>{};
        if (!speaks(name)) continue;
        GUri* uri = g_uri_parse(*p, G_URI_FLAGS_HAS_PASSWORD, nullptr);
        if (!uri) return std::unexpected(ProxyLookupFailed{});
        const char* host = g_uri_get_host(uri);
        const int port = g_uri_get_port(uri);
        const char* user = g_uri_get_user(uri);
        const char* password = g_uri_get_password(uri);
        ProxyServer server{name, host ? host : "", port, user ? user : "", password ? password : ""};
        g_uri_unref(uri);
        // GLib takes a host with spaces or brackets in it; no proxy has one.
        const bool bad_host = server.host.empty() || server.host.find_first_of("/?#@[]\\ \t\r\n") != std::string::npos;
        if (bad_host || server.port < 1 || server.port > 65535) return std::unexpected(ProxyLookupFailed{});
        return server;
    }
    return std::unexpected(ProxyLookupFailed{});
}

void on_answer(GObject* source, GAsyncResult* result, gpointer user) {
    std::unique_ptr<std::shared_ptr<Lookup>> hold(static_cast<std::shared_ptr<Lookup>*>(user));
    Lookup& lookup = **hold;
    gchar** proxies = g_proxy_resolver_lookup_finish(G_PROXY_RESOLVER(source), result, nullptr);
    Answer answer = choose(proxies);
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

}  // namespace

Answer desktop_proxy_for(const std::string& url, std::chrono::milliseconds deadline) {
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

}  // namespace tandrel::core::os

// HTTPS through libsoup 3 and GIO's TLS (GnuTLS, through glib-networking):
// the stack the web view already carries. Each client has a main context of
// its own; a request runs its asynchronous steps there, on the calling
// thread, with the bounds as timers beside them, so that no thread of ours
// waits on another and nothing outlives the call.
#include <libsoup/soup.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "backend/linux/proxy_route.hpp"
#include "core/os/https.hpp"

namespace tandrel::core::os {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// ---- trust -------------------------------------------------------------------

// The PEM text as a file GIO can open: a memory file, never one on disk. GIO
// reads it as the database is made and again for every TLS connection, so
// it stays open as long as the database, for the life of the process.
GTlsDatabase* database_of(const std::string& pem) {
    const int fd = memfd_create("nurelo-roots", MFD_CLOEXEC);
    if (fd < 0) return nullptr;
    bool written = true;
    for (std::size_t at = 0; written && at < pem.size();) {
        const ssize_t n = ::write(fd, pem.data() + at, pem.size() - at);
        written = n > 0;
        at += written ? static_cast<std::size_t>(n) : 0;
    }
    GTlsDatabase* db = nullptr;
    if (written) {
        const std::string path = "/proc/self/fd/" + std::to_string(fd);
        db = g_tls_file_database_new(path.c_str(), nullptr);
    }
    if (!db) ::close(fd);
    return db;
}

std::string read_file(const std::string& path) {
    if (path.empty()) return {};
    gchar* text = nullptr;
    gsize size = 0;
    if (!g_file_get_contents(path.c_str(), &text, &size, nullptr)) return {};
    std::string out(text, size);
    g_free(text);
    return out;
}

// The built-in roots plus the developer CA, made once a process for each
// set: parsing 140 roots for every command would cost more than the rest of
// a short one. A database is safe to share between threads.
GTlsDatabase* trust_database(const HttpsSetup& setup) {
    static std::mutex mutex;
    static std::map<std::pair<const void*, std::string>, GTlsDatabase*> made;  // never freed
    // An unreadable developer CA adds nothing; a relay that needs it then
    // fails its TLS check like any other untrusted peer.
    std::string extra = read_file(setup.extra_ca_file);
    std::lock_guard lock(mutex);
    GTlsDatabase*& db = made[{setup.roots.data(), extra}];
    if (!db) {
        std::string pem;
        for (const EmbeddedFile& f : setup.roots) (pem += f.bytes) += '\n';
        db = database_of(pem + extra);
    }
    return db;
}

// GnuTLS writes every TLS secret to the file SSLKEYLOGFILE names, from the
// first handshake of the process on. A process that may not reveal them
// forgets the name before any; release builds have done so at start.
void forget_key_log() {
    static std::once_flag once;
    std::call_once(once, [] { ::unsetenv("SSLKEYLOGFILE"); });
}

// ---- one exchange ------------------------------------------------------------

struct Exchange {
    Exchange(GMainContext* context, const HttpsLimits& limits)
        : context(context), limits(limits), started(Clock::now()), heard(started) {}

    GMainContext* context;
    const HttpsLimits& limits;
    Clock::time_point started;
    Clock::time_point heard;
    GCancellable* cancellable = g_cancellable_new();
    SoupMessage* message = nullptr;
    GInputStream* stream = nullptr;
    GSource* stall_timer = nullptr;
    GSource* total_timer = nullptr;
    bool reached = false;  // a TLS connection to the peer is up
    bool head = false;     // the answer's head has come
    bool pending = false;  // a step is under way; its callback comes
    bool finished = false;
    std::optional<HttpsFailure> failure;
    std::unique_ptr<char[]> buffer;
    std::string body;

    ~Exchange() {
        for (GSource* s : {stall_timer, total_timer})
            if (s) {
                g_source_destroy(s);
                g_source_unref(s);
            }
        if (stream) g_object_unref(stream);
        g_object_unref(cancellable);
    }

    void hear() { heard = Clock::now(); }
    void fail(HttpsFailure why) {
        if (!failure) failure = why;
        g_cancellable_cancel(cancellable);
    }
    bool done() const { return finished && !pending; }
};

constexpr std::size_t kReadSize = std::size_t{64} << 10;

GSource* arm(Exchange& ex, milliseconds after, GSourceFunc fire) {
    GSource* source = g_timeout_source_new(static_cast<guint>(std::max<milliseconds::rep>(after.count(), 1)));
    g_source_set_callback(source, fire, &ex, nullptr);
    g_source_attach(source, ex.context);
    return source;
}

gboolean on_stall_timer(gpointer data) {
    auto& ex = *static_cast<Exchange*>(data);
    g_source_unref(ex.stall_timer);
    ex.stall_timer = nullptr;
    const auto quiet = std::chrono::duration_cast<milliseconds>(Clock::now() - ex.heard);
    if (quiet >= ex.limits.stall) {
        // Before the peer is reached, silence is a connection not made.
        ex.fail(ex.reached ? HttpsFailure::stalled : HttpsFailure::not_answered);
    } else if (!ex.finished) {
        ex.stall_timer = arm(ex, ex.limits.stall - quiet, on_stall_timer);
    }
    return G_SOURCE_REMOVE;
}

gboolean on_total_timer(gpointer data) {
    auto& ex = *static_cast<Exchange*>(data);
    g_source_unref(ex.total_timer);
    ex.total_timer = nullptr;
    // Out of time before the answer's head came: the peer did not answer.
    ex.fail(ex.head ? HttpsFailure::timed_out : HttpsFailure::not_answered);
    return G_SOURCE_REMOVE;
}

// Each step of making the connection is a sign of life; the peer counts as
// reached once TLS is up. A handshake that stalls is a connection not made,
// as it was with libcurl.
void on_network_event(SoupMessage*, GSocketClientEvent event, GIOStream*, gpointer data) {
    auto& ex = *static_cast<Exchange*>(data);
    ex.hear();
    if (event == G_SOCKET_CLIENT_TLS_HANDSHAKED) ex.reached = true;
}

// Just before the request goes out, on a new connection or a kept one.
void on_starting(SoupMessage* message, gpointer data) {
    auto& ex = *static_cast<Exchange*>(data);
    // HTTP/1.1 keeps the connection by itself; libsoup's "Connection:
    // Keep-Alive" would be the one header the relay sees beyond libcurl's.
    if (soup_message_get_http_version(message) == SOUP_HTTP_1_1)
        soup_message_headers_remove(soup_message_get_request_headers(message), "Connection");
    if (!ex.reached) {
        ex.reached = true;
        ex.hear();
    }
}

// libsoup sends a request again, unasked, when a kept connection closes
// before any answer; one the relay may have acted on (a created key) must
// not go out twice, and nothing else is retried either.
void on_restarted(SoupMessage*, gpointer data) { static_cast<Exchange*>(data)->fail(HttpsFailure::not_answered); }

void on_informational(SoupMessage*, gpointer data) { static_cast<Exchange*>(data)->hear(); }

void on_headers(SoupMessage* message, gpointer data) {
    auto& ex = *static_cast<Exchange*>(data);
    ex.hear();
    ex.head = true;
    // Refused at the head when the announced length is too large already.
    SoupMessageHeaders* headers = soup_message_get_response_headers(message);
    if (soup_message_headers_get_encoding(headers) == SOUP_ENCODING_CONTENT_LENGTH &&
        static_cast<std::uint64_t>(soup_message_headers_get_content_length(headers)) > ex.limits.max_answer)
        ex.fail(HttpsFailure::too_large);
}

void on_closed(GObject* source, GAsyncResult* result, gpointer data) {
    auto& ex = *static_cast<Exchange*>(data);
    g_input_stream_close_finish(G_INPUT_STREAM(source), result, nullptr);
    ex.pending = false;
    ex.finished = true;
}

// Closing the answer's stream hands its connection back for the next
// request; after a failure the cancelled close drops the connection instead
// of reading what is left.
void close_answer(Exchange& ex) {
    // A whole answer is not undone by a bound that passes while it closes.
    if (!ex.failure)
        for (GSource** timer : {&ex.stall_timer, &ex.total_timer})
            if (*timer) {
                g_source_destroy(*timer);
                g_source_unref(*timer);
                *timer = nullptr;
            }
    ex.pending = true;
    g_input_stream_close_async(ex.stream, G_PRIORITY_DEFAULT, ex.failure ? ex.cancellable : nullptr, on_closed, &ex);
}

void read_more(Exchange& ex);

void on_read(GObject* source, GAsyncResult* result, gpointer data) {
    auto& ex = *static_cast<Exchange*>(data);
    ex.pending = false;
    const gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, nullptr);
    if (n < 0) {
        if (!ex.failure) ex.fail(HttpsFailure::cut_short);
    } else if (n > 0) {
        ex.hear();
        const auto count = static_cast<std::size_t>(n);
        if (count > ex.limits.max_answer - ex.body.size()) {
            ex.fail(HttpsFailure::too_large);
        } else {
            // Doubling as the string would, but never past the bound: a body
            // near it would otherwise be copied into twice its size.
            if (const std::size_t need = ex.body.size() + count; need > ex.body.capacity())
                ex.body.reserve(std::min(ex.limits.max_answer, std::max(need, 2 * ex.body.capacity())));
            ex.body.append(ex.buffer.get(), count);
            if (!ex.failure) return read_more(ex);
        }
    }
    close_answer(ex);
}

void read_more(Exchange& ex) {
    ex.pending = true;
    g_input_stream_read_async(ex.stream, ex.buffer.get(), kReadSize, G_PRIORITY_DEFAULT, ex.cancellable, on_read, &ex);
}

void on_sent(GObject* source, GAsyncResult* result, gpointer data) {
    auto& ex = *static_cast<Exchange*>(data);
    ex.pending = false;
    ex.stream = soup_session_send_finish(SOUP_SESSION(source), result, nullptr);
    // A proxy that refuses the tunnel leaves its status on the message, but
    // no head of the peer's ever came.
    if (!ex.stream || !ex.head) {
        if (!ex.failure) ex.fail(HttpsFailure::not_answered);
        if (!ex.stream) {
            ex.finished = true;
            return;
        }
    }
    if (ex.failure) return close_answer(ex);
    ex.buffer = std::make_unique<char[]>(kReadSize);
    read_more(ex);
}

bool bodiless(const std::string& method) { return method == "GET" || method == "HEAD"; }

// ---- the proxy -------------------------------------------------------------------

// What the client's resolver answers: the proxy of the request being sent,
// asked for when GIO makes a new connection for it (a kept connection
// needs no lookup).
struct Routing {
    std::string url;
    milliseconds deadline{};
    // The credentials of an HTTP proxy go with the tunnel's request itself
    // (SoupHttpsClient::on_queued), as libcurl sent them, rather than after
    // a refusal.
    std::string proxy_authorization;

    gchar** answer(GError** error) {
        proxy_authorization.clear();
        // A lookup that fails never falls back to a direct connection
        // around the proxy the desktop may name.
        auto route = backend::linux_::proxy_route(url, deadline);
        if (!route) {
            g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, "no usable proxy");
            return nullptr;
        }
        const auto& server = *route ? (*route)->server : core::os::ProxyServer{};
        if (*route && server.scheme == "http" && (!server.user.empty() || !server.password.empty())) {
            const std::string pair = server.user + ":" + server.password;
            gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(pair.data()), pair.size());
            proxy_authorization = std::string("Basic ") + encoded;
            g_free(encoded);
        }
        const gchar* proxies[] = {*route ? (*route)->uri.c_str() : "direct://", nullptr};
        return g_strdupv(const_cast<gchar**>(proxies));
    }
};

struct RouteResolver {
    GObject parent;
    Routing* routing;
};
struct RouteResolverClass {
    GObjectClass parent;
};

gboolean route_supported(GProxyResolver*) { return TRUE; }

gchar** route_lookup(GProxyResolver* resolver, const gchar*, GCancellable* cancellable, GError** error) {
    if (g_cancellable_set_error_if_cancelled(cancellable, error)) return nullptr;
    return reinterpret_cast<RouteResolver*>(resolver)->routing->answer(error);
}

// Answered at once: the lookup waits (at most its deadline) on this
// request's own thread, where nothing else is waiting.
void route_lookup_async(GProxyResolver* resolver, const gchar* uri, GCancellable* cancellable,
                        GAsyncReadyCallback callback, gpointer user) {
    GTask* task = g_task_new(resolver, cancellable, callback, user);
    GError* error = nullptr;
    if (gchar** proxies = route_lookup(resolver, uri, cancellable, &error))
        g_task_return_pointer(task, proxies, reinterpret_cast<GDestroyNotify>(g_strfreev));
    else
        g_task_return_error(task, error);
    g_object_unref(task);
}

gchar** route_lookup_finish(GProxyResolver*, GAsyncResult* result, GError** error) {
    return static_cast<gchar**>(g_task_propagate_pointer(G_TASK(result), error));
}

void route_resolver_iface_init(GProxyResolverInterface* iface) {
    iface->is_supported = route_supported;
    iface->lookup = route_lookup;
    iface->lookup_async = route_lookup_async;
    iface->lookup_finish = route_lookup_finish;
}

G_DEFINE_TYPE_WITH_CODE(RouteResolver, route_resolver, G_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(G_TYPE_PROXY_RESOLVER, route_resolver_iface_init))
void route_resolver_class_init(RouteResolverClass*) {}
void route_resolver_init(RouteResolver* self) { self->routing = nullptr; }

// ---- the client ----------------------------------------------------------------

class SoupHttpsClient final : public HttpsClient {
public:
    explicit SoupHttpsClient(const HttpsSetup& setup) : context_(g_main_context_new()) {
        if (!setup.key_log) forget_key_log();
        backend::linux_::guard_default_proxy_resolver();
        GTlsDatabase* trust = trust_database(setup);
        proxies_ = G_PROXY_RESOLVER(g_object_new(route_resolver_get_type(), nullptr));
        reinterpret_cast<RouteResolver*>(proxies_)->routing = &routing_;
        g_main_context_push_thread_default(context_);
        // Without its database no client is made: GIO's default would trust
        // the system's store.
        if (trust)
            session_ = soup_session_new_with_options("tls-database", trust, "proxy-resolver", proxies_, "timeout", 0u,
                                                     "user-agent", nullptr, nullptr);
        g_main_context_pop_thread_default(context_);
        if (!session_) return;
        // Answers are taken as they come, uncompressed: the bound is on
        // what arrives, and the relay's headers are the relay's.
        soup_session_remove_feature_by_type(session_, SOUP_TYPE_CONTENT_DECODER);
        g_signal_connect(session_, "request-queued", G_CALLBACK(on_queued), this);
    }

    ~SoupHttpsClient() override {
        if (session_) {
            g_main_context_push_thread_default(context_);
            soup_session_abort(session_);
            g_object_unref(session_);
            while (g_main_context_iteration(context_, FALSE)) {
            }
            g_main_context_pop_thread_default(context_);
        }
        g_object_unref(proxies_);
        g_main_context_unref(context_);
    }

    std::expected<HttpsAnswer, HttpsFailure> send(const HttpsRequest& request, const HttpsLimits& limits) override {
        std::lock_guard lock(mutex_);
        if (!session_) return std::unexpected(HttpsFailure::not_answered);
        Exchange ex(context_, limits);
        GUri* uri = g_uri_parse(request.url.c_str(), static_cast<GUriFlags>(SOUP_HTTP_URI_FLAGS), nullptr);
        if (!uri || g_strcmp0(g_uri_get_scheme(uri), "https") != 0) {
            if (uri) g_uri_unref(uri);
            return std::unexpected(HttpsFailure::not_answered);
        }
        // Asked for every new connection, so that a proxy turned off is
        // never used by the next command.
        routing_.url = request.url;
        routing_.deadline = limits.total ? std::min(limits.stall, *limits.total) : limits.stall;

        ex.message = soup_message_new_from_uri(request.method.c_str(), uri);
        g_uri_unref(uri);
        // A kept connection serves every request, as it did with libcurl;
        // a request is never sent twice (on_restarted).
        soup_message_add_flags(ex.message, static_cast<SoupMessageFlags>(SOUP_MESSAGE_NO_REDIRECT |
                                                                          SOUP_MESSAGE_IDEMPOTENT));
        SoupMessageHeaders* headers = soup_message_get_request_headers(ex.message);
        for (const auto& [name, value] : request.headers)
            soup_message_headers_append(headers, name.c_str(), value.c_str());
        if (!bodiless(request.method)) {
            GBytes* body = g_bytes_new(request.body.data(), request.body.size());
            soup_message_set_request_body_from_bytes(ex.message, nullptr, body);
            g_bytes_unref(body);
        }
        g_signal_connect(ex.message, "network-event", G_CALLBACK(on_network_event), &ex);
        g_signal_connect(ex.message, "starting", G_CALLBACK(on_starting), &ex);
        g_signal_connect(ex.message, "restarted", G_CALLBACK(on_restarted), &ex);
        g_signal_connect(ex.message, "got-informational", G_CALLBACK(on_informational), &ex);
        g_signal_connect(ex.message, "got-headers", G_CALLBACK(on_headers), &ex);

        g_main_context_push_thread_default(context_);
        ex.stall_timer = arm(ex, limits.stall, on_stall_timer);
        if (limits.total) {
            const auto left = *limits.total - std::chrono::duration_cast<milliseconds>(Clock::now() - ex.started);
            ex.total_timer = arm(ex, std::max(left, milliseconds(1)), on_total_timer);
        }
        ex.pending = true;
        soup_session_send_async(session_, ex.message, G_PRIORITY_DEFAULT, ex.cancellable, on_sent, &ex);
        while (!ex.done()) g_main_context_iteration(context_, TRUE);
        g_signal_handlers_disconnect_by_data(ex.message, &ex);
        g_main_context_pop_thread_default(context_);

        const long status = static_cast<long>(soup_message_get_status(ex.message));
        g_object_unref(ex.message);
        if (ex.failure) return std::unexpected(*ex.failure);
        return HttpsAnswer{status, std::move(ex.body)};
    }

private:
    static void on_queued(SoupSession*, SoupMessage* message, gpointer data) {
        const Routing& routing = static_cast<SoupHttpsClient*>(data)->routing_;
        if (routing.proxy_authorization.empty() || g_strcmp0(soup_message_get_method(message), SOUP_METHOD_CONNECT) != 0)
            return;
        soup_message_headers_replace(soup_message_get_request_headers(message), "Proxy-Authorization",
                                     routing.proxy_authorization.c_str());
    }

    std::mutex mutex_;
    GMainContext* context_;
    SoupSession* session_ = nullptr;
    Routing routing_;
    GProxyResolver* proxies_ = nullptr;
};

}  // namespace

std::unique_ptr<HttpsClient> make_https_client(const HttpsSetup& setup) {
    return std::make_unique<SoupHttpsClient>(setup);
}

}  // namespace tandrel::core::os

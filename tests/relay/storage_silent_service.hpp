/*
 * Serves a small part of the Secret Service interface from its own thread, bus connection and main
 * context, so a client in the same process can block on a call that is being held. The constructor
 * starts the thread and waits until serve() has asked for the bus name. From then on on_call()
 * runs on that thread and answers, refuses or holds each call by the constructor's settings. The
 * destructor queues a quit to the loop, and cleanup() then settles the held calls and closes the
 * connection before the thread ends.
 */
#pragma once
// A stand-in Secret Service on the session bus that takes calls and never
// answers them; used by the keychain tests and, as a program of its own, by
// the window tests. It can also forget the transfer session it opened, as
// KWallet 5 now and then does.
#include <gio/gio.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace tandrel::test {

// Owns the Secret Service name on the session bus and holds on to calls
// without answering them, from the chosen method on (or answers every search
// with nothing found).
class SilentSecretService {
public:
    // With open_session every call is held, whatever its method. With search a session can still
    // be opened and only SearchItems hangs. With never each declared method gets an answer.
    enum class SilentFrom { open_session, search, never };

    // vanish: when it ends, it leaves the bus without answering the calls it
    // holds (the bus then answers them NoReply), as a provider that crashes
    // mid-call would. refused_keys: the first so many encrypted sessions are
    // refused as KWallet refuses a short transfer key.
    // forgotten_sessions: every search finds one item, whose secret is
    // refused as KWallet refuses it ("Can't find session ...") so many times
    // before it is handed over.
    explicit SilentSecretService(SilentFrom from, bool vanish = false, int refused_keys = 0, int forgotten_sessions = 0)
        : from_(from), vanish_(vanish), refused_keys_(refused_keys), forgotten_sessions_(forgotten_sessions) {
        // The thread takes this promise by reference, so the constructor has to wait for the
        // result before it returns. The wait also means context_ and loop_ are set before the
        // destructor can use them.
        std::promise<bool> ready;
        auto started = ready.get_future();
        // Started in the body and not in the initializer list, because thread_ is declared before
        // the context, loop and counters that serve() uses.
        thread_ = std::thread([this, &ready] { serve(ready); });
        owned_ = started.get();
    }

    ~SilentSecretService() {
        // The loop runs on another thread, so the quit is queued as a source on context_. Queued
        // before g_main_loop_run() starts, it is still dispatched once the loop runs. If serve()
        // gave up for want of a connection, the thread ends without it.
        g_main_context_invoke(
            context_,
            [](gpointer loop) {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            loop_);
        thread_.join();
        // Released only after the join, as the thread uses both until it ends.
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }

    // False if another connection holds the name, and also if no bus could be reached.
    bool owns_name() const { return owned_; }
    int sessions_opened() const { return sessions_; }
    int keys_offered() const { return keys_offered_; }

private:
    // GDBus checks calls against this description before on_call() sees them, so a new method
    // needs both an entry here and a branch there.
    static constexpr const char* kXml =
        "<node><interface name='org.freedesktop.Secret.Service'>"
        "<method name='OpenSession'><arg type='s' direction='in'/><arg type='v' direction='in'/>"
        "<arg type='v' direction='out'/><arg type='o' direction='out'/></method>"
        "<method name='SearchItems'><arg type='a{ss}' direction='in'/>"
        "<arg type='ao' direction='out'/><arg type='ao' direction='out'/></method>"
        "<method name='GetSecrets'><arg type='ao' direction='in'/><arg type='o' direction='in'/>"
        "<arg type='a{o(oayays)}' direction='out'/></method>"
        "</interface></node>";
    static constexpr const char* kItem = "/org/freedesktop/secrets/collection/c/i1";
    static constexpr const char* kSecret = R"({"access_token":"tok"})";

    // GDBus calls this on the service thread, so held_ and refused_secrets_ need no lock. The
    // handler owns a reference to the invocation, which each return call consumes; a held call
    // keeps it in held_ until cleanup().
    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self_ptr) {
        auto* self = static_cast<SilentSecretService*>(self_ptr);
        const std::string name = method;
        const bool silent = self->from_ == SilentFrom::open_session ||
                            (self->from_ == SilentFrom::search && name == "SearchItems");
        if (silent) {
            self->held_.push_back(invocation);
            return;
        }
        if (name == "SearchItems") {
            // The reply lists unlocked items first and locked ones second. One unlocked item is
            // found if forgotten_sessions is above zero; otherwise both lists are empty.
            const gchar* found[] = {kItem, nullptr};
            const bool one = self->forgotten_sessions_ > 0;
            g_dbus_method_invocation_return_value(
                invocation, g_variant_new("(@ao@ao)", g_variant_new_objv(one ? found : nullptr, one ? 1 : 0),
                                          g_variant_new_objv(nullptr, 0)));
            return;
        }
        if (name == "GetSecrets") {
            const gchar* session = nullptr;
            g_variant_get(parameters, "(@ao&o)", nullptr, &session);
            // With forgotten_sessions 2 the counter is 0 and then 1, both below 2, so two calls
            // are refused; the third sees 2 and gets the secret. Opening a new session does not
            // restart the count.
            if (self->refused_secrets_++ < self->forgotten_sessions_) {
                g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT,
                                                      "Can't find session %s", session);
                return;
            }
            GVariantBuilder secrets;
            g_variant_builder_init(&secrets, G_VARIANT_TYPE("a{o(oayays)}"));
            // A secret is its session path, the cipher parameters, the value and the content type.
            // The parameters have no bytes, because only plain sessions are opened here and the
            // value goes out unencrypted.
            g_variant_builder_add(
                &secrets, "{o(o@ay@ays)}", kItem, session,
                g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
                g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, kSecret, std::char_traits<char>::length(kSecret), 1),
                "text/plain");
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(@a{o(oayays)})", g_variant_builder_end(&secrets)));
            return;
        }
        // Of the three methods in kXml only OpenSession is left at this point.
        const gchar* algorithm = nullptr;
        g_variant_get(parameters, "(&sv)", &algorithm, nullptr);
        if (std::string(algorithm) != "plain") {
            // With refused_keys 2, the first two encrypted requests get InvalidArgs and later ones
            // NotSupported, so a client gets a session only by asking for plain. Each encrypted
            // request counts in keys_offered(), whichever error it gets.
            if (self->keys_offered_++ < self->refused_keys_)
                g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                                      "Client public key size is invalid");
            else
                g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_NOT_SUPPORTED,
                                                      "plain only");
            return;
        }
        const std::string path = "/org/freedesktop/secrets/session/s" + std::to_string(++self->sessions_);
        g_dbus_method_invocation_return_value(invocation,
                                              g_variant_new("(vo)", g_variant_new_string(""), path.c_str()));
    }

    void serve(std::promise<bool>& ready) {
        context_ = g_main_context_new();
        // Has to come before the registration: GDBus delivers method calls to the context that is
        // the thread's default at that moment, and loop_ runs this one.
        g_main_context_push_thread_default(context_);
        loop_ = g_main_loop_new(context_, FALSE);

        GError* e = nullptr;
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &e);
        // A private connection, not the shared one from g_bus_get_sync(), so closing it in
        // cleanup() does not cut off other bus users in this process.
        GDBusConnection* connection =
            address ? g_dbus_connection_new_for_address_sync(
                          address,
                          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                          nullptr, nullptr, &e)
                    : nullptr;
        g_free(address);
        if (!connection) {
            g_clear_error(&e);
            ready.set_value(false);
            cleanup(nullptr, 0);
            return;
        }
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
        static const GDBusInterfaceVTable vtable = {&SilentSecretService::on_call, nullptr, nullptr, {}};
        // Registered before the name is requested, so a client that sees the name owned finds the
        // object there. Calls that arrive before the loop runs wait in the context.
        const guint registration = g_dbus_connection_register_object(
            connection, "/org/freedesktop/secrets", node->interfaces[0], &vtable, this, nullptr, nullptr);
        g_dbus_node_info_unref(node);

        GVariant* reply = g_dbus_connection_call_sync(
            connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", "org.freedesktop.secrets", 4u /* DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &e);
        guint32 result = 0;
        if (reply) {
            g_variant_get(reply, "(u)", &result);
            g_variant_unref(reply);
        }
        g_clear_error(&e);
        // Releases the constructor. A failed request leaves result at 0 and so counts as not
        // owned.
        ready.set_value(result == 1 /* PRIMARY_OWNER */);

        g_main_loop_run(loop_);
        cleanup(connection, registration);
    }

    void cleanup(GDBusConnection* connection, guint registration) {
        // Both branches give up the reference that on_call() kept, so afterwards the vector holds
        // dead pointers and is emptied.
        for (auto* invocation : held_) {
            if (vanish_)
                g_object_unref(invocation);
            else
                g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_FAILED, "gone");
        }
        held_.clear();
        if (connection) {
            g_dbus_connection_unregister_object(connection, registration);
            // The error replies may still be queued; the flush sends them before the connection
            // closes.
            g_dbus_connection_flush_sync(connection, nullptr, nullptr);
            g_dbus_connection_close_sync(connection, nullptr, nullptr);
            g_object_unref(connection);
        }
        // Runs what is still queued on the context, without blocking, while it is this thread's
        // default.
        while (g_main_context_iteration(context_, FALSE)) {
        }
        g_main_context_pop_thread_default(context_);
        // The loop and context stay valid for the destructor's quit call.
    }

    SilentFrom from_;
    bool vanish_ = false;
    std::thread thread_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::vector<GDBusMethodInvocation*> held_;
    // Atomic, like keys_offered_, because the service thread counts while the owner's thread
    // reads.
    std::atomic<int> sessions_{0};
    int refused_keys_ = 0;
    std::atomic<int> keys_offered_{0};
    int forgotten_sessions_ = 0;
    int refused_secrets_ = 0;
    bool owned_ = false;

public:
    // The thread and the registered object both hold this object's address, so it can be neither
    // copied nor moved.
    SilentSecretService(const SilentSecretService&) = delete;
    SilentSecretService& operator=(const SilentSecretService&) = delete;
};

}  // namespace tandrel::test

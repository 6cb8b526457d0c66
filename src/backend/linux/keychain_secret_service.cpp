// The keychain on the freedesktop Secret Service, with SecItem semantics:
// items are found by the schema "com.nurelo.tandrel" and the attributes
// "service" and "account"; add refuses an existing item, update replaces only
// the secret, remove deletes every match.
//
// libsecret's convenience calls unlock a locked collection by prompting, and
// where no prompt can be shown they wait forever. So every call here runs
// asynchronously under a deadline that cancels whatever is still pending, and
// a locked collection is unlocked only when this keychain may ask, through
// the service's Unlock method and its prompt, under a deadline of its own.
//
// Providers differ (GNOME Keyring, KWallet, KeePassXC): a default collection
// that does not exist yet is created, where the keychain may ask, through the
// service's CreateCollection and its prompt (KWallet's wallet wizard); a
// provider that unlocks through a dialog of its own instead of a prompt
// (KeePassXC) holds a search until the person is done, so where the keychain
// may ask, a search while some collection is locked waits as long as a prompt.
// A bus with no Secret Service on it, and none to start, answers
// kServiceNotRunning, whose message says what to install.
//
// One connection (SecretService) serves the process. It lives on a private
// main context that no thread owns between calls; a call takes the process's
// keychain lock, makes that context its thread's default and runs it until
// its operations end. Worker threads and the window's keychain thread both
// call in; the default main loop is never touched.
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include "backend/linux/keychain_secret_service.hpp"

#include "backend/linux/texts.hpp"

#include <libsecret/secret.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace tandrel::backend::linux_ {

using core::os::Interaction;
using core::os::Keychain;
using core::os::KeychainTexts;

namespace {

const SecretSchema& schema() {
    static const SecretSchema s = [] {
        SecretSchema v;
        std::memset(&v, 0, sizeof v);
        v.name = "com.nurelo.tandrel";
        v.flags = SECRET_SCHEMA_NONE;
        v.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        v.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return v;
    }();
    return s;
}

// The one connection and its context, for the life of the process (never
// destroyed: a thread may still be inside a call when the process ends).
struct Connection {
    std::mutex lock;
    GMainContext* context = g_main_context_new();
    SecretService* service = nullptr;
    std::string owner;  // the service's unique bus name when it was opened

    void drop() {
        g_clear_object(&service);
        owner.clear();
    }
};

Connection& connection() {
    static Connection* c = new Connection;
    return *c;
}

std::string name_owner(SecretService* service) {
    g_autofree gchar* owner = g_dbus_proxy_get_name_owner(G_DBUS_PROXY(service));
    return owner ? owner : "";
}

// Where an asynchronous operation leaves its result. Shared with the callback,
// so that an operation abandoned at the deadline may still end later.
struct Slot {
    GAsyncResult* result = nullptr;
    ~Slot() { g_clear_object(&result); }
};
using SlotRef = std::shared_ptr<Slot>;

// One keychain operation's stay on the shared context: the context made the
// thread default, a cancellable, and a timer that cancels when the deadline
// passes and, should the cancelled operation still not end, gives it up a
// little later.
class Call {
public:
    Call(GMainContext* context, std::chrono::milliseconds deadline)
        : context_(context), cancel_(g_cancellable_new()) {
        g_main_context_push_thread_default(context_);
        // Whatever the service announced since the last call (a new owner,
        // changed properties) is taken in first.
        for (int i = 0; i < 100 && g_main_context_iteration(context_, FALSE); ++i) {
        }
        arm(deadline);
    }

    ~Call() {
        disarm();
        g_clear_object(&cancel_);
        // Let whatever the finished operations left behind run down here.
        for (int i = 0; i < 100 && g_main_context_iteration(context_, FALSE); ++i) {
        }
        g_main_context_pop_thread_default(context_);
    }

    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    GCancellable* cancellable() const { return cancel_; }
    bool expired() const { return expired_; }

    // A new deadline from now, for a wait of another kind (a prompt).
    void rearm(std::chrono::milliseconds deadline) {
        if (!expired_) arm(deadline);
    }

    // Callback and user data for an asynchronous operation whose result
    // `wait` then collects.
    GAsyncReadyCallback callback() const { return &Call::ready; }
    gpointer start() {
        slot_ = std::make_shared<Slot>();
        return new SlotRef(slot_);
    }

    // Runs the context until the operation started last ends (its
    // cancellation ends it too) and hands its result to `finish`; when even
    // the cancelled operation does not end, `finish` gets null.
    template <class F>
    auto wait(F&& finish) {
        while (!slot_->result && !abandoned_) g_main_context_iteration(context_, TRUE);
        SlotRef slot = std::move(slot_);
        using R = decltype(finish(slot->result));
        if (!slot->result) return R{};
        return finish(slot->result);
    }

private:
    static constexpr std::chrono::milliseconds kGrace{2000};

    void arm(std::chrono::milliseconds after) {
        disarm();
        timer_ = g_timeout_source_new(static_cast<guint>(after.count()));
        g_source_set_callback(timer_, &Call::on_timer, this, nullptr);
        g_source_attach(timer_, context_);
    }

    void disarm() {
        if (!timer_) return;
        g_source_destroy(timer_);
        g_clear_pointer(&timer_, g_source_unref);
    }

    static gboolean on_timer(gpointer self_ptr) {
        auto* self = static_cast<Call*>(self_ptr);
        if (!self->expired_) {
            self->expired_ = true;
            g_cancellable_cancel(self->cancel_);
            self->arm(kGrace);
        } else {
            self->abandoned_ = true;
        }
        return G_SOURCE_REMOVE;
    }

    static void ready(GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<SlotRef> slot(static_cast<SlotRef*>(data));
        (*slot)->result = G_ASYNC_RESULT(g_object_ref(result));
    }

    GMainContext* context_;
    GCancellable* cancel_;
    GSource* timer_ = nullptr;
    SlotRef slot_;
    bool expired_ = false;
    bool abandoned_ = false;
};

// The bus has no Secret Service and cannot start one, or there is no bus.
bool no_service(const GError* e) {
    if (!e) return false;
    if (e->domain == G_DBUS_ERROR)
        return e->code == G_DBUS_ERROR_SERVICE_UNKNOWN || e->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER ||
               e->code == G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND || e->code == G_DBUS_ERROR_FILE_NOT_FOUND ||
               e->code == G_DBUS_ERROR_NO_SERVER;
    // No session bus address at all (GIO could not find or reach a bus).
    return e->domain == G_IO_ERROR && !g_error_matches(e, G_IO_ERROR, G_IO_ERROR_CANCELLED) &&
           !g_error_matches(e, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
}

std::int32_t status_of(const GError* e, const Call& call) {
    // No answer in time: the service is not there for us, whatever the
    // cancellation made of the pending call.
    if (call.expired()) return Keychain::kNotAvailable;
    // A failure without detail: the service's prompt was dismissed.
    if (!e) return Keychain::kUserCanceled;
    if (e->domain == SECRET_ERROR) {
        if (e->code == SECRET_ERROR_IS_LOCKED) return Keychain::kInteractionNotAllowed;
        if (e->code == SECRET_ERROR_NO_SUCH_OBJECT) return Keychain::kItemNotFound;
        return Keychain::kOther;
    }
    if (g_dbus_error_is_remote_error(e)) {
        g_autofree gchar* name = g_dbus_error_get_remote_error(e);
        const std::string remote = name ? name : "";
        if (remote == "org.freedesktop.Secret.Error.IsLocked") return Keychain::kInteractionNotAllowed;
        if (remote == "org.freedesktop.Secret.Error.NoSuchObject") return Keychain::kItemNotFound;
    }
    if (e->domain == G_DBUS_ERROR) {
        switch (e->code) {
            case G_DBUS_ERROR_SERVICE_UNKNOWN:
            case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
            case G_DBUS_ERROR_NO_REPLY:
            case G_DBUS_ERROR_TIMEOUT:
            case G_DBUS_ERROR_TIMED_OUT:
            case G_DBUS_ERROR_NO_SERVER:
            case G_DBUS_ERROR_DISCONNECTED:
            case G_DBUS_ERROR_SPAWN_FAILED:
            case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
            case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
            case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
            case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
                return Keychain::kNotAvailable;
            default:
                return Keychain::kOther;
        }
    }
    if (g_error_matches(e, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return Keychain::kUserCanceled;
    if (g_error_matches(e, G_IO_ERROR, G_IO_ERROR_CLOSED)) return Keychain::kNotAvailable;
    return Keychain::kOther;
}

struct Found {
    std::vector<std::string> unlocked;
    std::vector<std::string> locked;
    bool empty() const { return unlocked.empty() && locked.empty(); }
};

struct Limits {
    std::chrono::milliseconds deadline;
    std::chrono::milliseconds prompt_deadline;
    Interaction interaction;
};

// Tries at opening a transfer session before the service counts as unusable.
constexpr int kSessionAttempts = 4;

// One keychain operation: holds the process's keychain lock and the shared
// connection for as long as it runs.
class Operation {
public:
    explicit Operation(const Limits& limits)
        : limits_(limits), hold_(connection().lock), call_(connection().context, limits.deadline) {
        (void)SECRET_ERROR;  // registers the Secret Service's D-Bus error names
    }

    ~Operation() {
        // A service that stopped answering, or went away, is opened afresh by
        // the next operation.
        if (unavailable_) connection().drop();
    }

    // The shared connection with a transfer session, opened when there is
    // none yet or its service has been replaced since. Any failure here means
    // there is no usable Secret Service.
    std::int32_t open() {
        Connection& c = connection();
        if (c.service && name_owner(c.service) == c.owner && !c.owner.empty()) return Keychain::kSuccess;
        c.drop();
        g_autoptr(GError) e = nullptr;
        SecretService* service = nullptr;
        // KWallet refuses a transfer key whose first byte is zero (about one
        // session in 256) as InvalidArgs; every attempt draws a new key.
        for (int attempt = 0; attempt < kSessionAttempts && !service && !call_.expired(); ++attempt) {
            g_clear_error(&e);
            secret_service_open(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, call_.cancellable(),
                                call_.callback(), call_.start());
            service = call_.wait([&](GAsyncResult* r) { return secret_service_open_finish(r, &e); });
            if (!g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS)) break;
        }
        if (!service)
            return unavailable(!call_.expired() && no_service(e) ? Keychain::kServiceNotRunning
                                                                  : Keychain::kNotAvailable);
        c.service = service;
        c.owner = name_owner(service);
        return Keychain::kSuccess;
    }

    std::int32_t search(std::string_view service, std::string_view account, Found& found) {
        found = {};
        // A provider that unlocks through its own dialog answers only once
        // the person closed it: where the keychain may ask, such a search
        // gets the time a prompt gets.
        bool locked = false;
        if (limits_.interaction == Interaction::prompt) {
            if (auto s = any_collection_locked(locked); s != Keychain::kSuccess) return s;
        }
        if (locked) call_.rearm(limits_.prompt_deadline);
        const std::int32_t status = search_items(service, account, found);
        if (locked) call_.rearm(limits_.deadline);
        return status;
    }

    std::int32_t search_items(std::string_view service, std::string_view account, Found& found) {
        const std::string s(service), a(account);
        g_autoptr(GHashTable) attributes = g_hash_table_new(g_str_hash, g_str_equal);
        g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(s.c_str()));
        g_hash_table_insert(attributes, const_cast<char*>("account"), const_cast<char*>(a.c_str()));
        secret_service_search_for_dbus_paths(svc(), &schema(), attributes, call_.cancellable(), call_.callback(),
                                             call_.start());
        g_auto(GStrv) unlocked = nullptr;
        g_auto(GStrv) locked = nullptr;
        g_autoptr(GError) e = nullptr;
        const bool ok = call_.wait([&](GAsyncResult* r) {
            return secret_service_search_for_dbus_paths_finish(svc(), r, &unlocked, &locked, &e) != FALSE;
        });
        if (!ok) return failed(e);
        for (gchar** p = unlocked; p && *p; ++p) found.unlocked.emplace_back(*p);
        for (gchar** p = locked; p && *p; ++p) found.locked.emplace_back(*p);
        return Keychain::kSuccess;
    }

    // Searches, and when the window may ask, has the service unlock what the
    // search found locked.
    std::int32_t search_unlocked(std::string_view service, std::string_view account, Found& found) {
        if (auto s = search(service, account, found); s != Keychain::kSuccess) return s;
        if (found.locked.empty() || limits_.interaction == Interaction::never) return Keychain::kSuccess;
        if (auto s = unlock(found.locked); s != Keychain::kSuccess) return s;
        if (auto s = search(service, account, found); s != Keychain::kSuccess) return s;
        return found.locked.empty() ? Keychain::kSuccess : Keychain::kUserCanceled;
    }

    std::int32_t read(const std::string& item, std::string& data) {
        secret_service_get_secret_for_dbus_path(svc(), item.c_str(), call_.cancellable(), call_.callback(),
                                                call_.start());
        g_autoptr(GError) e = nullptr;
        g_autoptr(SecretValue) value = call_.wait([&](GAsyncResult* r) {
            return secret_service_get_secret_for_dbus_path_finish(svc(), r, &e);
        });
        if (!value) return e || call_.expired() ? failed(e) : Keychain::kInteractionNotAllowed;  // no value: locked
        gsize length = 0;
        const gchar* bytes = secret_value_get(value, &length);
        data.assign(bytes ? bytes : "", bytes ? length : 0);
        return Keychain::kSuccess;
    }

    // The collection new items go to. Where none is the default yet (a
    // fresh KWallet), it is created where the keychain may ask (creating one
    // needs a prompt); otherwise kNoDefaultKeychain. It must be unlocked, by
    // asking where that is allowed.
    std::int32_t writable_default_collection(std::string& path) {
        secret_service_read_alias_dbus_path(svc(), "default", call_.cancellable(), call_.callback(), call_.start());
        g_autoptr(GError) e = nullptr;
        g_autofree gchar* alias = call_.wait(
            [&](GAsyncResult* r) { return secret_service_read_alias_dbus_path_finish(svc(), r, &e); });
        if (e || call_.expired()) return failed(e);
        if (alias) {
            path = alias;
        } else if (limits_.interaction == Interaction::never) {
            return Keychain::kNoDefaultKeychain;
        } else if (auto s = create_default_collection(path); s != Keychain::kSuccess) {
            return s;
        }

        bool locked = false;
        if (auto s = collection_locked(path, locked); s != Keychain::kSuccess || !locked) return s;
        if (limits_.interaction == Interaction::never) return Keychain::kInteractionNotAllowed;
        if (auto s = unlock({path}); s != Keychain::kSuccess) return s;
        if (auto s = collection_locked(path, locked); s != Keychain::kSuccess) return s;
        return locked ? Keychain::kUserCanceled : Keychain::kSuccess;
    }

    std::int32_t create(const std::string& collection, std::string_view service, std::string_view account,
                        std::string_view data) {
        GVariantBuilder attributes;
        g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
        g_variant_builder_add(&attributes, "{ss}", "xdg:schema", schema().name);
        g_variant_builder_add(&attributes, "{ss}", "service", std::string(service).c_str());
        g_variant_builder_add(&attributes, "{ss}", "account", std::string(account).c_str());
        const std::string label = "Nurelo: " + std::string(account);

        g_autoptr(GHashTable) properties =
            g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, reinterpret_cast<GDestroyNotify>(g_variant_unref));
        g_hash_table_insert(properties, const_cast<char*>("org.freedesktop.Secret.Item.Label"),
                            g_variant_ref_sink(g_variant_new_string(label.c_str())));
        g_hash_table_insert(properties, const_cast<char*>("org.freedesktop.Secret.Item.Attributes"),
                            g_variant_ref_sink(g_variant_builder_end(&attributes)));
        g_autoptr(SecretValue) value =
            secret_value_new(data.data(), static_cast<gssize>(data.size()), "text/plain");
        // Replace: should another writer have added the item meanwhile, the
        // later write wins instead of leaving two items.
        secret_service_create_item_dbus_path(svc(), collection.c_str(), properties, value, SECRET_ITEM_CREATE_REPLACE,
                                             call_.cancellable(), call_.callback(), call_.start());
        g_autoptr(GError) e = nullptr;
        g_autofree gchar* path = call_.wait(
            [&](GAsyncResult* r) { return secret_service_create_item_dbus_path_finish(svc(), r, &e); });
        if (!path) return failed(e);
        return Keychain::kSuccess;
    }

    std::int32_t set_secret(const std::string& item, std::string_view data) {
        g_autoptr(SecretValue) value =
            secret_value_new(data.data(), static_cast<gssize>(data.size()), "text/plain");
        GVariant* secret = secret_service_encode_dbus_secret(svc(), value);
        if (!secret) return Keychain::kOther;
        g_autoptr(GError) e = nullptr;
        g_autoptr(GVariant) reply = call_dbus(item, "org.freedesktop.Secret.Item", "SetSecret",
                                              g_variant_new("(@(oayays))", secret), nullptr, e);
        return reply ? Keychain::kSuccess : failed(e);
    }

    std::int32_t erase(const std::string& item) {
        secret_service_delete_item_dbus_path(svc(), item.c_str(), call_.cancellable(), call_.callback(),
                                             call_.start());
        g_autoptr(GError) e = nullptr;
        const bool ok = call_.wait(
            [&](GAsyncResult* r) { return secret_service_delete_item_dbus_path_finish(svc(), r, &e) != FALSE; });
        if (ok) return Keychain::kSuccess;
        const std::int32_t status = failed(e);
        return status == Keychain::kItemNotFound ? Keychain::kSuccess : status;  // gone already
    }

private:
    SecretService* svc() const { return connection().service; }

    // The service's CreateCollection with the alias "default" and, when it
    // answers with a prompt, the prompt (KWallet's wallet wizard), waited for
    // under the prompt's deadline. The label is the one libsecret gives the
    // default collection it creates. Dismissing it answers kUserCanceled.
    std::int32_t create_default_collection(std::string& path) {
        GVariantBuilder properties;
        g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Collection.Label",
                              g_variant_new_string("Default keyring"));
        g_autoptr(GError) e = nullptr;
        g_autoptr(GVariant) reply =
            call_dbus("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "CreateCollection",
                      g_variant_new("(@a{sv}s)", g_variant_builder_end(&properties), "default"), G_VARIANT_TYPE("(oo)"), e);
        if (!reply) return failed(e);
        const gchar* created = nullptr;
        const gchar* prompt = nullptr;
        g_variant_get(reply, "(&o&o)", &created, &prompt);
        if (std::string_view(prompt) == "/") {
            if (std::string_view(created) == "/") return Keychain::kOther;
            path = created;
            return Keychain::kSuccess;
        }
        // The result's type is not checked by libsecret here: KWallet answers
        // a dismissed wizard with an empty "ao" instead of "o".
        g_autoptr(GVariant) result = nullptr;
        if (auto s = run_prompt(prompt, nullptr, result); s != Keychain::kSuccess) return s;
        if (!g_variant_is_of_type(result, G_VARIANT_TYPE_OBJECT_PATH)) return Keychain::kUserCanceled;
        const gchar* made = g_variant_get_string(result, nullptr);
        if (!made || std::string_view(made) == "/") return Keychain::kUserCanceled;
        path = made;
        return Keychain::kSuccess;
    }

    // The service's prompt at `prompt`, under the prompt's own deadline; its
    // result, of `type`, in `result` (null until then, owned by the caller). A
    // dismissed prompt answers kUserCanceled.
    std::int32_t run_prompt(const char* prompt, const GVariantType* type, GVariant*& result) {
        call_.rearm(limits_.prompt_deadline);
        secret_service_prompt_at_dbus_path(svc(), prompt, type, call_.cancellable(), call_.callback(), call_.start());
        g_autoptr(GError) pe = nullptr;
        result = call_.wait(
            [&](GAsyncResult* r) { return secret_service_prompt_at_dbus_path_finish(svc(), r, &pe); });
        call_.rearm(limits_.deadline);
        if (!result) return failed(pe);  // no error: dismissed
        return Keychain::kSuccess;
    }

    // Whether any collection of the service is locked. A service without
    // the property (or that refuses to tell) counts as having none.
    std::int32_t any_collection_locked(bool& locked) {
        locked = false;
        g_autoptr(GError) e = nullptr;
        g_autoptr(GVariant) reply = call_dbus("/org/freedesktop/secrets", "org.freedesktop.DBus.Properties", "Get",
                                              g_variant_new("(ss)", "org.freedesktop.Secret.Service", "Collections"),
                                              G_VARIANT_TYPE("(v)"), e);
        if (call_.expired()) return failed(e);
        if (!reply) return Keychain::kSuccess;
        g_autoptr(GVariant) value = nullptr;
        g_variant_get(reply, "(v)", &value);
        if (!g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH_ARRAY)) return Keychain::kSuccess;
        gsize n = 0;
        g_autofree const gchar** paths = g_variant_get_objv(value, &n);
        const std::vector<std::string> collections(paths, paths + n);
        for (const auto& c : collections) {
            bool this_locked = false;
            if (auto s = collection_locked(c, this_locked); s != Keychain::kSuccess) {
                if (call_.expired()) return s;
                continue;
            }
            if (this_locked) {
                locked = true;
                return Keychain::kSuccess;
            }
        }
        return Keychain::kSuccess;
    }

    std::int32_t unavailable(std::int32_t status) {
        unavailable_ = true;
        return status;
    }

    std::int32_t failed(const GError* e) {
        const std::int32_t status = status_of(e, call_);
        return status == Keychain::kNotAvailable ? unavailable(status) : status;
    }

    std::int32_t collection_locked(const std::string& path, bool& locked) {
        g_autoptr(GError) e = nullptr;
        g_autoptr(GVariant) reply = call_dbus(path, "org.freedesktop.DBus.Properties", "Get",
                                              g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"),
                                              G_VARIANT_TYPE("(v)"), e);
        if (!reply) return failed(e);
        g_autoptr(GVariant) value = nullptr;
        g_variant_get(reply, "(v)", &value);
        if (!g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) return Keychain::kOther;
        locked = g_variant_get_boolean(value);
        return Keychain::kSuccess;
    }

    // The service's Unlock, and when it answers with a prompt, the prompt:
    // shown by the service (gnome-keyring's prompter), waited for under the
    // prompt's own deadline. Dismissing it answers kUserCanceled.
    std::int32_t unlock(const std::vector<std::string>& paths) {
        std::vector<const char*> objects;
        for (const auto& p : paths) objects.push_back(p.c_str());
        g_autoptr(GError) e = nullptr;
        g_autoptr(GVariant) reply =
            call_dbus("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Unlock",
                      g_variant_new("(@ao)", g_variant_new_objv(objects.data(), static_cast<gssize>(objects.size()))),
                      G_VARIANT_TYPE("(aoo)"), e);
        if (!reply) return failed(e);
        const gchar* prompt = nullptr;
        g_autoptr(GVariant) unlocked = nullptr;
        g_variant_get(reply, "(@ao&o)", &unlocked, &prompt);
        if (std::string_view(prompt) == "/") return Keychain::kSuccess;
        g_autoptr(GVariant) result = nullptr;
        return run_prompt(prompt, G_VARIANT_TYPE("ao"), result);
    }

    GVariant* call_dbus(const std::string& path, const char* interface, const char* method, GVariant* parameters,
                        const GVariantType* reply_type, GError*& e) {
        GDBusProxy* proxy = G_DBUS_PROXY(svc());
        GDBusConnection* bus = g_dbus_proxy_get_connection(proxy);
        g_dbus_connection_call(bus, g_dbus_proxy_get_name(proxy), path.c_str(), interface, method, parameters,
                               reply_type, G_DBUS_CALL_FLAGS_NONE, -1, call_.cancellable(), call_.callback(),
                               call_.start());
        return call_.wait([&](GAsyncResult* r) { return g_dbus_connection_call_finish(bus, r, &e); });
    }

    Limits limits_;
    std::unique_lock<std::mutex> hold_;  // taken before the call's stay on the context, released after
    Call call_;
    bool unavailable_ = false;
};

class SecretServiceKeychain final : public Keychain {
public:
    explicit SecretServiceKeychain(Limits limits) : limits_(limits) {}

    std::int32_t copy_matching(std::string_view service, std::string_view account, std::string& data) override {
        Operation op(limits_);
        Found found;
        if (auto s = op.open(); s != kSuccess) return s;
        if (auto s = op.search_unlocked(service, account, found); s != kSuccess) return s;
        if (found.unlocked.empty()) return found.locked.empty() ? kItemNotFound : kInteractionNotAllowed;
        return op.read(found.unlocked.front(), data);
    }

    std::int32_t add(std::string_view service, std::string_view account, std::string_view data) override {
        Operation op(limits_);
        Found found;
        std::string collection;
        if (auto s = op.open(); s != kSuccess) return s;
        if (auto s = op.search(service, account, found); s != kSuccess) return s;
        if (!found.empty()) return kDuplicateItem;
        if (auto s = op.writable_default_collection(collection); s != kSuccess) return s;
        return op.create(collection, service, account, data);
    }

    std::int32_t update(std::string_view service, std::string_view account, std::string_view data) override {
        return for_each_item(service, account, [&](Operation& op, const std::string& item) {
            return op.set_secret(item, data);
        });
    }

    std::int32_t remove(std::string_view service, std::string_view account) override {
        return for_each_item(service, account, [](Operation& op, const std::string& item) { return op.erase(item); });
    }

    const KeychainTexts& texts() const override { return kSecretServiceTexts; }

private:
    // Changes every item stored for the pair, in one operation. Nothing is
    // changed unless all of them could be unlocked.
    template <class Change>
    std::int32_t for_each_item(std::string_view service, std::string_view account, Change change) {
        Operation op(limits_);
        Found found;
        if (auto s = op.open(); s != kSuccess) return s;
        if (auto s = op.search_unlocked(service, account, found); s != kSuccess) return s;
        if (found.empty()) return kItemNotFound;
        if (!found.locked.empty()) return kInteractionNotAllowed;
        for (const auto& item : found.unlocked)
            if (auto s = change(op, item); s != kSuccess) return s;
        return kSuccess;
    }

    Limits limits_;
};

}  // namespace

std::unique_ptr<Keychain> make_secret_service_keychain(std::chrono::milliseconds deadline, Interaction interaction,
                                                       std::chrono::milliseconds prompt_deadline) {
    return std::make_unique<SecretServiceKeychain>(Limits{deadline, prompt_deadline, interaction});
}

}  // namespace tandrel::backend::linux_

namespace tandrel::core::os {

std::unique_ptr<Keychain> make_system_keychain(Interaction interaction) {
    return backend::linux_::make_secret_service_keychain(backend::linux_::kSecretServiceDeadline, interaction);
}

}  // namespace tandrel::core::os

// The keychain on the freedesktop Secret Service, with SecItem semantics:
// items are found by the schema "com.nurelo.tandrel" and the attributes
// "service" and "account"; add refuses an existing item, update replaces only
// the secret, remove deletes every match.
//
// Nothing here may wait for a person. libsecret's convenience calls unlock a
// locked collection by prompting, and on a machine where no prompt can be
// shown they wait forever. So a locked collection is reported, never unlocked,
// and every call runs asynchronously on a private main context (worker
// threads and the GTK main thread both call in; the default loop is never
// touched) under a deadline that cancels whatever is still pending.
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include "relay/keychain_secret_service.hpp"

#include <libsecret/secret.h>

#include <cstring>
#include <string>
#include <vector>

namespace tandrel::storage {

namespace {

// Built once, on first use, and shared by every call; initialisation of a function-local static is
// thread-safe, which matters because several threads call in. The reference stays valid for the
// life of the process.
const SecretSchema& schema() {
    static const SecretSchema s = [] {
        SecretSchema v;
        // Zeroing comes before the fields are set: libsecret walks the attribute array until it
        // meets an entry with a null name, so the zeroed third slot is what ends the list after
        // "service" and "account".
        std::memset(&v, 0, sizeof v);
        v.name = "com.nurelo.tandrel";
        // Without the flag that ignores names, the schema name takes part in matching, so an item
        // needs the right "xdg:schema" attribute as well as the two listed below. create() writes
        // that attribute by hand for this reason.
        v.flags = SECRET_SCHEMA_NONE;
        v.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        v.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return v;
    }();
    return s;
}

// unique_ptr skips its deleter for a null pointer, so neither this deleter nor the ones below need
// a null check, although g_object_unref itself demands a real object.
struct Unref {
    void operator()(gpointer p) const { g_object_unref(p); }
};
template <class T>
using Ref = std::unique_ptr<T, Unref>;

struct ErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
using Error = std::unique_ptr<GError, ErrorFree>;

// Releases the array together with every string in it, so a path that must outlive the Strv has to
// be copied out first, as search() does.
struct StrvFree {
    void operator()(gchar** v) const { g_strfreev(v); }
};
using Strv = std::unique_ptr<gchar*, StrvFree>;

struct ValueFree {
    void operator()(SecretValue* v) const { secret_value_unref(v); }
};

// For full references only. A floating variant, such as a fresh g_variant_new result, must be sunk
// or handed to a consuming call instead of being put in here.
struct VariantFree {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantFree>;

// One keychain call: a private main context made the thread default for the
// call's lifetime, a cancellable, and a timer on that context that cancels
// when the deadline passes.
class Call {
public:
    // Asynchronous GIO calls deliver their callback to the context that is thread default when
    // they start, so the push must precede any operation. Push and pop are per thread and nest, so
    // a Call has to be destroyed on the thread that made it.
    explicit Call(std::chrono::milliseconds deadline) : context_(g_main_context_new()), cancel_(g_cancellable_new()) {
        g_main_context_push_thread_default(context_);
        timer_ = g_timeout_source_new(static_cast<guint>(deadline.count()));
        // The timer runs only while the private context is iterated, that is, inside wait(). It
        // fires at most once, and the cancellable then stays cancelled, so any later operation on
        // the same Call ends promptly too.
        g_source_set_callback(
            timer_,
            [](gpointer self) -> gboolean {
                auto* call = static_cast<Call*>(self);
                call->expired_ = true;
                g_cancellable_cancel(call->cancel_);
                return G_SOURCE_REMOVE;
            },
            this, nullptr);
        g_source_attach(timer_, context_);
    }

    ~Call() {
        // The timer goes first, so that the draining loop below can't run its callback on a Call
        // that is being torn down. Destroying detaches it from the context; the unref drops the
        // reference held since its creation.
        g_source_destroy(timer_);
        g_source_unref(timer_);
        g_object_unref(cancel_);
        // Let whatever the finished operations left behind run down here,
        // not on some other loop later.
        for (int i = 0; i < 100 && g_main_context_iteration(context_, FALSE); ++i) {
        }
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }

    // The timer callback and every pending operation hold this object's address, so it can't be
    // copied or moved.
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    GCancellable* cancellable() const { return cancel_; }
    bool expired() const { return expired_; }

    // Completion callback for every operation; its user data must be the Call. The result is only
    // borrowed during the callback, so a reference is taken to keep it until wait() passes it on.
    static void ready(GObject*, GAsyncResult* result, gpointer self) {
        static_cast<Call*>(self)->result_ = G_ASYNC_RESULT(g_object_ref(result));
    }

    // Runs the private loop until the operation started with `ready` ends
    // (cancellation ends it too), then hands its result to `finish`.
    template <class F>
    auto wait(F&& finish) {
        while (!result_) g_main_context_iteration(context_, TRUE);
        GAsyncResult* result = result_;
        // Cleared before finishing, so the next wait() on this Call blocks for its own operation
        // and doesn't pick up this result again.
        result_ = nullptr;
        // Drops the reference after finish has produced its return value, also when finish throws.
        // What finish returns must therefore not point into the result object.
        struct Drop {
            GAsyncResult* r;
            ~Drop() { g_object_unref(r); }
        } drop{result};
        return finish(result);
    }

private:
    GMainContext* context_;
    GCancellable* cancel_;
    GSource* timer_ = nullptr;
    GAsyncResult* result_ = nullptr;
    bool expired_ = false;
};

// Turns a failed operation into a keychain status. The deadline is checked first because
// cancelling can surface as various errors; once it has passed, the answer is kUserCanceled
// whatever the error says.
std::int32_t status_of(const GError* e, const Call& call) {
    if (call.expired()) return Keychain::kUserCanceled;
    // A failure without detail: the service's prompt was dismissed.
    if (!e) return Keychain::kUserCanceled;
    if (e->domain == SECRET_ERROR) {
        if (e->code == SECRET_ERROR_IS_LOCKED) return Keychain::kInteractionNotAllowed;
        if (e->code == SECRET_ERROR_NO_SUCH_OBJECT) return Keychain::kItemNotFound;
        return Keychain::kOther;
    }
    // Catches service errors that arrive with their D-Bus name but outside libsecret's own domain.
    // Names that match neither case fall through: a remote
    // org.freedesktop.DBus.Error.ServiceUnknown, for instance, gets past both comparisons and
    // becomes kNotAvailable in the switch below.
    if (g_dbus_error_is_remote_error(e)) {
        gchar* name = g_dbus_error_get_remote_error(e);
        const std::string remote = name ? name : "";
        g_free(name);
        if (remote == "org.freedesktop.Secret.Error.IsLocked") return Keychain::kInteractionNotAllowed;
        if (remote == "org.freedesktop.Secret.Error.NoSuchObject") return Keychain::kItemNotFound;
    }
    // The listed codes all mean that no service answered: it isn't running, couldn't be started,
    // or the bus or reply was lost. Other bus errors come from a peer that did respond, and stay
    // kOther.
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

// D-Bus object paths of the matches, split by lock state. A locked match still counts as existing,
// so empty() is true only when neither list holds a path.
struct Found {
    std::vector<std::string> unlocked;
    std::vector<std::string> locked;
    bool empty() const { return unlocked.empty() && locked.empty(); }
};

// One keychain operation against one freshly opened service connection.
class Operation {
public:
    // The deadline starts here and covers the whole operation, not each step: with 5000 ms, a
    // connection and search that take 3000 ms leave 2000 ms for the read.
    explicit Operation(std::chrono::milliseconds deadline) : call_(deadline) {
        (void)SECRET_ERROR;  // registers the Secret Service's D-Bus error names
    }

    // Connects and opens a transfer session. Any failure here means there is
    // no usable Secret Service.
    std::int32_t open() {
        // The session is needed later to carry secrets, both when reading them and when
        // set_secret() encodes one. An expired deadline also ends as kNotAvailable here, since
        // status_of() isn't consulted.
        secret_service_open(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, call_.cancellable(),
                            &Call::ready, &call_);
        GError* e = nullptr;
        service_.reset(call_.wait([&](GAsyncResult* r) { return secret_service_open_finish(r, &e); }));
        Error error(e);
        return service_ ? Keychain::kSuccess : Keychain::kNotAvailable;
    }

    // Looks through all collections, not just the default one. Paths are appended to found, and
    // only after success, so a failed search leaves it as it was.
    std::int32_t search(std::string_view service, std::string_view account, Found& found) {
        const std::string s(service), a(account);
        // The table has no destroy functions and merely borrows its strings; s and a are the
        // terminated copies that keep them alive, as a string_view needn't end in a zero byte.
        GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
        g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(s.c_str()));
        g_hash_table_insert(attributes, const_cast<char*>("account"), const_cast<char*>(a.c_str()));
        secret_service_search_for_dbus_paths(service_.get(), &schema(), attributes, call_.cancellable(), &Call::ready,
                                             &call_);
        g_hash_table_unref(attributes);
        gchar** unlocked = nullptr;
        gchar** locked = nullptr;
        GError* e = nullptr;
        const bool ok = call_.wait([&](GAsyncResult* r) {
            return secret_service_search_for_dbus_paths_finish(service_.get(), r, &unlocked, &locked, &e);
        });
        Strv u(unlocked), l(locked);
        Error error(e);
        if (!ok) return status_of(e, call_);
        for (gchar** p = unlocked; p && *p; ++p) found.unlocked.emplace_back(*p);
        for (gchar** p = locked; p && *p; ++p) found.locked.emplace_back(*p);
        return Keychain::kSuccess;
    }

    // Fills data only on success. The secret is copied by length, so zero bytes inside it survive
    // and an empty secret gives an empty string.
    std::int32_t read(const std::string& item, std::string& data) {
        secret_service_get_secret_for_dbus_path(service_.get(), item.c_str(), call_.cancellable(), &Call::ready,
                                                &call_);
        GError* e = nullptr;
        std::unique_ptr<SecretValue, ValueFree> value(call_.wait([&](GAsyncResult* r) {
            return secret_service_get_secret_for_dbus_path_finish(service_.get(), r, &e);
        }));
        Error error(e);
        if (!value) return e ? status_of(e, call_) : Keychain::kInteractionNotAllowed;  // no value: locked
        gsize length = 0;
        const gchar* bytes = secret_value_get(value.get(), &length);
        data.assign(bytes ? bytes : "", bytes ? length : 0);
        return Keychain::kSuccess;
    }

    // The collection new items go to; it must exist and be unlocked, since
    // creating or unlocking one needs a prompt.
    std::int32_t writable_default_collection(std::string& path) {
        secret_service_read_alias_dbus_path(service_.get(), "default", call_.cancellable(), &Call::ready, &call_);
        GError* e = nullptr;
        gchar* alias = call_.wait(
            [&](GAsyncResult* r) { return secret_service_read_alias_dbus_path_finish(service_.get(), r, &e); });
        Error error(e);
        if (e) return status_of(e, call_);
        // No error and no path means that the default alias points to no collection. Making one
        // would prompt, so this is reported like a locked collection.
        if (!alias) return Keychain::kInteractionNotAllowed;
        path = alias;
        g_free(alias);

        // Asks for the Locked property directly over the bus, giving its current value. The reply
        // is a variant inside a tuple, hence the unboxing and the type check before the boolean is
        // read.
        Variant reply(call_dbus(path, "org.freedesktop.DBus.Properties", "Get",
                                g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"),
                                G_VARIANT_TYPE("(v)"), e));
        error.reset(e);
        if (!reply) return status_of(e, call_);
        GVariant* boxed = nullptr;
        g_variant_get(reply.get(), "(v)", &boxed);
        Variant locked(boxed);
        if (!g_variant_is_of_type(locked.get(), G_VARIANT_TYPE_BOOLEAN)) return Keychain::kOther;
        return g_variant_get_boolean(locked.get()) ? Keychain::kInteractionNotAllowed : Keychain::kSuccess;
    }

    std::int32_t create(const std::string& collection, std::string_view service, std::string_view account,
                        std::string_view data) {
        GVariantBuilder attributes;
        g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
        g_variant_builder_add(&attributes, "{ss}", "xdg:schema", schema().name);
        g_variant_builder_add(&attributes, "{ss}", "service", std::string(service).c_str());
        g_variant_builder_add(&attributes, "{ss}", "account", std::string(account).c_str());
        const std::string label = "Nurelo: " + std::string(account);

        // The table owns its values but not its literal keys. New variants are floating, so each
        // is sunk to give the table a real reference to release.
        GHashTable* properties =
            g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, reinterpret_cast<GDestroyNotify>(g_variant_unref));
        g_hash_table_insert(properties, const_cast<char*>("org.freedesktop.Secret.Item.Label"),
                            g_variant_ref_sink(g_variant_new_string(label.c_str())));
        g_hash_table_insert(properties, const_cast<char*>("org.freedesktop.Secret.Item.Attributes"),
                            g_variant_ref_sink(g_variant_builder_end(&attributes)));
        SecretValue* value = secret_value_new(data.data(), static_cast<gssize>(data.size()), "text/plain");
        // Replace: should another writer have added the item meanwhile, the
        // later write wins instead of leaving two items.
        secret_service_create_item_dbus_path(service_.get(), collection.c_str(), properties, value,
                                             SECRET_ITEM_CREATE_REPLACE, call_.cancellable(), &Call::ready, &call_);
        secret_value_unref(value);
        g_hash_table_unref(properties);
        GError* e = nullptr;
        gchar* path = call_.wait(
            [&](GAsyncResult* r) { return secret_service_create_item_dbus_path_finish(service_.get(), r, &e); });
        Error error(e);
        if (!path) return status_of(e, call_);
        g_free(path);
        return Keychain::kSuccess;
    }

    // Overwrites the secret of an existing item and leaves its label and attributes alone. The
    // value is encoded for the session from open(), so that must have succeeded.
    std::int32_t set_secret(const std::string& item, std::string_view data) {
        SecretValue* value = secret_value_new(data.data(), static_cast<gssize>(data.size()), "text/plain");
        GVariant* secret = secret_service_encode_dbus_secret(service_.get(), value);
        secret_value_unref(value);
        if (!secret) return Keychain::kOther;
        GError* e = nullptr;
        Variant reply(call_dbus(item, "org.freedesktop.Secret.Item", "SetSecret", g_variant_new("(@(oayays))", secret),
                                nullptr, e));
        Error error(e);
        return reply ? Keychain::kSuccess : status_of(e, call_);
    }

    // An item that vanished between the search and this call counts as erased, because the
    // caller's aim is met. A dismissed prompt ends without error detail and becomes kUserCanceled.
    std::int32_t erase(const std::string& item) {
        secret_service_delete_item_dbus_path(service_.get(), item.c_str(), call_.cancellable(), &Call::ready, &call_);
        GError* e = nullptr;
        const bool ok = call_.wait(
            [&](GAsyncResult* r) { return secret_service_delete_item_dbus_path_finish(service_.get(), r, &e); });
        Error error(e);
        if (ok) return Keychain::kSuccess;
        const std::int32_t status = status_of(e, call_);
        return status == Keychain::kItemNotFound ? Keychain::kSuccess : status;  // gone already
    }

private:
    // Makes one raw method call on the service's own connection and bus name. It consumes floating
    // parameters, and e must be null on entry. The -1 selects GDBus's default timeout; the Call's
    // deadline cancels earlier if it is shorter.
    GVariant* call_dbus(const std::string& path, const char* interface, const char* method, GVariant* parameters,
                        const GVariantType* reply_type, GError*& e) {
        GDBusProxy* proxy = G_DBUS_PROXY(service_.get());
        GDBusConnection* connection = g_dbus_proxy_get_connection(proxy);
        g_dbus_connection_call(connection, g_dbus_proxy_get_name(proxy), path.c_str(), interface, method, parameters,
                               reply_type, G_DBUS_CALL_FLAGS_NONE, -1, call_.cancellable(), &Call::ready, &call_);
        return call_.wait([&](GAsyncResult* r) { return g_dbus_connection_call_finish(connection, r, &e); });
    }

    Call call_;  // declared first: outlives every object made on its context
    // Null until open() succeeds. The other methods use it unchecked, so open() comes first.
    Ref<SecretService> service_;
};

// Keeps nothing between calls but the deadline: each method builds its own Operation, with a new
// connection and the full time allowance.
class SecretServiceKeychain final : public Keychain {
public:
    explicit SecretServiceKeychain(std::chrono::milliseconds deadline) : deadline_(deadline) {}

    std::int32_t copy_matching(std::string_view service, std::string_view account, std::string& data) override {
        Operation op(deadline_);
        Found found;
        if (auto s = op.open(); s != kSuccess) return s;
        if (auto s = op.search(service, account, found); s != kSuccess) return s;
        // One readable match is enough, even if others are locked. With none unlocked and one
        // locked the answer is kInteractionNotAllowed; with none at all, kItemNotFound. Of several
        // unlocked matches the first is read.
        if (found.unlocked.empty()) return found.locked.empty() ? kItemNotFound : kInteractionNotAllowed;
        return op.read(found.unlocked.front(), data);
    }

    std::int32_t add(std::string_view service, std::string_view account, std::string_view data) override {
        Operation op(deadline_);
        Found found;
        std::string collection;
        if (auto s = op.open(); s != kSuccess) return s;
        if (auto s = op.search(service, account, found); s != kSuccess) return s;
        // Checked before the default collection, so an existing item, even a locked one, is
        // reported as a duplicate whatever state that collection is in.
        if (!found.empty()) return kDuplicateItem;
        if (auto s = op.writable_default_collection(collection); s != kSuccess) return s;
        return op.create(collection, service, account, data);
    }

    std::int32_t update(std::string_view service, std::string_view account, std::string_view data) override {
        Operation op(deadline_);
        Found found;
        if (auto s = op.open(); s != kSuccess) return s;
        if (auto s = op.search(service, account, found); s != kSuccess) return s;
        if (found.empty()) return kItemNotFound;
        // One locked match stops the update before anything is written: with one unlocked and one
        // locked item, neither changes. Otherwise the copies would hold different secrets.
        if (!found.locked.empty()) return kInteractionNotAllowed;
        for (const auto& item : found.unlocked)
            if (auto s = op.set_secret(item, data); s != kSuccess) return s;
        return kSuccess;
    }

    std::int32_t remove(std::string_view service, std::string_view account) override {
        Operation op(deadline_);
        Found found;
        if (auto s = op.open(); s != kSuccess) return s;
        if (auto s = op.search(service, account, found); s != kSuccess) return s;
        if (found.empty()) return kItemNotFound;
        // As in update, a locked match refuses the whole removal up front, so no unlocked item is
        // deleted while a locked twin remains. Past this point, the loop stops at the first
        // failure and items already erased stay erased.
        if (!found.locked.empty()) return kInteractionNotAllowed;
        for (const auto& item : found.unlocked)
            if (auto s = op.erase(item); s != kSuccess) return s;
        return kSuccess;
    }

private:
    std::chrono::milliseconds deadline_;
};

}  // namespace

std::unique_ptr<Keychain> make_secret_service_keychain(std::chrono::milliseconds deadline) {
    return std::make_unique<SecretServiceKeychain>(deadline);
}

std::unique_ptr<Keychain> make_system_keychain() { return make_secret_service_keychain(); }

}  // namespace tandrel::storage

// The Secret Service's methods for the keychain (what they answer is in
// secret_service_operation.hpp).
#include "backend/linux/secret_service_operation.hpp"

#include <algorithm>
#include <cstring>

namespace tandrel::backend::linux_::secret_service {

using core::os::Interaction;
using core::os::Keychain;

namespace {

// Built once and zeroed first, so that the unused attribute slots have null names, which end the
// list. With SECRET_SCHEMA_NONE a search also matches the schema's name, so create() must store
// that name with the item.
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

// Tries at opening a transfer session before the service counts as unusable.
constexpr int kSessionAttempts = 4;

// The bus has no Secret Service and cannot start one, or there is no bus.
bool no_service(const GError* e) {
    // An attempt that ended without an error says nothing about the bus, so it does not count as a
    // missing service.
    if (!e) return false;
    if (e->domain == G_DBUS_ERROR)
        return e->code == G_DBUS_ERROR_SERVICE_UNKNOWN || e->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER ||
               e->code == G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND || e->code == G_DBUS_ERROR_FILE_NOT_FOUND ||
               e->code == G_DBUS_ERROR_NO_SERVER;
    // No session bus address at all (GIO could not find or reach a bus).
    return e->domain == G_IO_ERROR && !g_error_matches(e, G_IO_ERROR, G_IO_ERROR_CANCELLED) &&
           !g_error_matches(e, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
}

// Turns a failed call into a keychain status. The order of the tests matters: the deadline comes
// before the error, because an expired call usually carries a cancellation error that would
// otherwise read as the user's refusal.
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
    // The two named errors are also matched by their text, in case GIO did not map them to
    // libsecret's error domain. Other remote errors fall through to the tests below.
    if (g_dbus_error_is_remote_error(e)) {
        g_autofree gchar* name = g_dbus_error_get_remote_error(e);
        const std::string remote = name ? name : "";
        if (remote == "org.freedesktop.Secret.Error.IsLocked") return Keychain::kInteractionNotAllowed;
        if (remote == "org.freedesktop.Secret.Error.NoSuchObject") return Keychain::kItemNotFound;
    }
    if (e->domain == G_DBUS_ERROR) {
        // The listed codes mean that nobody answered or the service could not be started; failed()
        // then has the connection dropped. With any other code the bus or the service did answer,
        // so the connection is kept.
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
    // The timer marks the call expired before it cancels, so a cancellation that gets this far did
    // not come from the deadline.
    if (g_error_matches(e, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return Keychain::kUserCanceled;
    if (g_error_matches(e, G_IO_ERROR, G_IO_ERROR_CLOSED)) return Keychain::kNotAvailable;
    return Keychain::kOther;
}

}  // namespace

// Members are initialised in the order the class declares them, so hold_ must stand before call_:
// the lock has to be held before Call makes the shared context this thread's default. A thread
// must not nest two operations, as the mutex is not recursive.
Operation::Operation(const Limits& limits)
    : limits_(limits), hold_(connection().lock), call_(connection().context, limits.deadline) {
    (void)SECRET_ERROR;  // registers the Secret Service's D-Bus error names
}

// The body runs before the members are destroyed, so the connection is dropped while the lock is
// still held.
Operation::~Operation() {
    // A service that stopped answering, or went away, or lost the transfer
    // session, is opened afresh by the next operation.
    if (unavailable_ || transfer_failed_) connection().drop();
}

// Has to succeed before the other methods are used, since it provides the connection they work on.
// Usually it only checks the one left by an earlier operation.
std::int32_t Operation::open() {
    Connection& c = connection();
    // A restarted service gets a new unique bus name and knows nothing of the old transfer
    // session, so a changed owner means a new connection. An empty recorded owner is refused too,
    // or it would match a service that is gone.
    if (c.service && name_owner(c.service) == c.owner && !c.owner.empty()) return Keychain::kSuccess;
    c.drop();
    g_autoptr(GError) e = nullptr;
    SecretService* service = nullptr;
    // KWallet refuses a transfer key whose first byte is zero (about one
    // session in 256) as InvalidArgs; every attempt draws a new key.
    for (int attempt = 0; attempt < kSessionAttempts && !service && !call_.expired(); ++attempt) {
        // The error of the previous attempt must go first, because GLib does not accept a new
        // error on top of one already set.
        g_clear_error(&e);
        secret_service_open(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, call_.cancellable(),
                            call_.callback(), call_.start());
        service = call_.wait([&](GAsyncResult* r) { return secret_service_open_finish(r, &e); });
        // Only InvalidArgs leads to another attempt. A success leaves no error, so it also ends
        // the loop here.
        if (!g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS)) break;
    }
    // When the deadline has passed, the error says nothing reliable about the bus, so the answer
    // is kNotAvailable even if it looks like a missing service.
    if (!service)
        return unavailable(!call_.expired() && no_service(e) ? Keychain::kServiceNotRunning
                                                              : Keychain::kNotAvailable);
    c.service = service;
    c.owner = name_owner(service);
    return Keychain::kSuccess;
}

std::int32_t Operation::search(std::string_view service, std::string_view account, Found& found) {
    // search_items() appends, and search_unlocked() passes the same object twice, so old results
    // must be cleared.
    found = {};
    // A provider that unlocks through its own dialog answers only once
    // the person closed it: where the keychain may ask, such a search
    // gets the time a prompt gets.
    bool locked = false;
    // A keychain that may not ask skips this extra round trip and keeps the ordinary deadline.
    if (limits_.interaction == Interaction::prompt) {
        if (auto s = any_collection_locked(locked); s != Keychain::kSuccess) return s;
    }
    if (locked) call_.rearm(limits_.prompt_deadline);
    const std::int32_t status = search_items(service, account, found);
    // The steps after the search get a full ordinary deadline from now, however long the dialog
    // took. After an expiry, rearm() does nothing, so a late call cannot come back to life.
    if (locked) call_.rearm(limits_.deadline);
    return status;
}

std::int32_t Operation::search_items(std::string_view service, std::string_view account, Found& found) {
    // The views need not end in a NUL, so they are copied. The table below holds bare pointers to
    // these copies and frees nothing, so they must outlive it.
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
    // Either list may be null, so the pointer is tested as well as the entry.
    for (gchar** p = unlocked; p && *p; ++p) found.unlocked.emplace_back(*p);
    for (gchar** p = locked; p && *p; ++p) found.locked.emplace_back(*p);
    return Keychain::kSuccess;
}

// Like search(), but may raise the unlock prompt. A keychain that may not ask gets kSuccess with
// the locked items still listed, and the caller must look at found.locked to decide what that
// means.
std::int32_t Operation::search_unlocked(std::string_view service, std::string_view account, Found& found) {
    if (auto s = search(service, account, found); s != Keychain::kSuccess) return s;
    if (found.locked.empty() || limits_.interaction == Interaction::never) return Keychain::kSuccess;
    if (auto s = unlock(found.locked); s != Keychain::kSuccess) return s;
    // unlock() tells only that the request ended, not which items opened, so a second search sorts
    // them afresh. What is still locked then counts as refused by the user.
    if (auto s = search(service, account, found); s != Keychain::kSuccess) return s;
    return found.locked.empty() ? Keychain::kSuccess : Keychain::kUserCanceled;
}

std::int32_t Operation::read(const std::string& item, std::string& data) {
    secret_service_get_secret_for_dbus_path(svc(), item.c_str(), call_.cancellable(), call_.callback(),
                                            call_.start());
    g_autoptr(GError) e = nullptr;
    g_autoptr(SecretValue) value = call_.wait([&](GAsyncResult* r) {
        return secret_service_get_secret_for_dbus_path_finish(svc(), r, &e);
    });
    // An error without a named reason also marks the transfer as failed, which gives
    // with_session() its second try. A missing value without an error and within the deadline does
    // not, since a new session would not unlock the item.
    if (!value) return e || call_.expired() ? transfer(failed(e)) : Keychain::kInteractionNotAllowed;  // no value: locked
    gsize length = 0;
    // At most kMaxItemBytes + 1 bytes are copied; the one extra byte lets a reader tell an item
    // that is too long from one that just fits.
    const gchar* bytes = secret_value_get(value, &length);
    // An item past the bound is refused by its reader anyway: no copy of
    // the rest of it is made.
    data.assign(bytes ? bytes : "", bytes ? std::min<gsize>(length, Keychain::kMaxItemBytes + 1) : 0);
    return Keychain::kSuccess;
}

// Gives the path of the collection that new items go to, and kSuccess only when that collection is
// unlocked. Depending on the interaction setting, a missing one is created and a locked one
// unlocked on the way.
std::int32_t Operation::writable_default_collection(std::string& path) {
    secret_service_read_alias_dbus_path(svc(), "default", call_.cancellable(), call_.callback(), call_.start());
    g_autoptr(GError) e = nullptr;
    g_autofree gchar* alias = call_.wait(
        [&](GAsyncResult* r) { return secret_service_read_alias_dbus_path_finish(svc(), r, &e); });
    // A null alias without an error is a valid answer, meaning that no default collection exists,
    // so failure is judged by the error and the deadline and not by the pointer.
    if (e || call_.expired()) return failed(e);
    if (alias) {
        path = alias;
    } else if (limits_.interaction == Interaction::never) {
        return Keychain::kNoDefaultKeychain;
    } else if (auto s = create_default_collection(path); s != Keychain::kSuccess) {
        return s;
    }

    bool locked = false;
    // This returns in two cases: the query failed, or the collection is already open, where s is
    // kSuccess.
    if (auto s = collection_locked(path, locked); s != Keychain::kSuccess || !locked) return s;
    if (limits_.interaction == Interaction::never) return Keychain::kInteractionNotAllowed;
    if (auto s = unlock({path}); s != Keychain::kSuccess) return s;
    // The prompt can end without an error and still leave the collection locked, so the state is
    // read again.
    if (auto s = collection_locked(path, locked); s != Keychain::kSuccess) return s;
    return locked ? Keychain::kUserCanceled : Keychain::kSuccess;
}

std::int32_t Operation::create(const std::string& collection, std::string_view service, std::string_view account,
                               std::string_view data) {
    GVariantBuilder attributes;
    g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
    // The properties go to the service as given here, so the schema's name must be added by hand;
    // without it the searches, which match on that name, would not find the item.
    g_variant_builder_add(&attributes, "{ss}", "xdg:schema", schema().name);
    g_variant_builder_add(&attributes, "{ss}", "service", std::string(service).c_str());
    g_variant_builder_add(&attributes, "{ss}", "account", std::string(account).c_str());
    // The label is only what keyring managers show; no search here uses it.
    const std::string label = "Nurelo: " + std::string(account);

    g_autoptr(GHashTable) properties =
        g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, reinterpret_cast<GDestroyNotify>(g_variant_unref));
    // New variants start with a floating reference. Sinking it makes the table the owner, and the
    // table's destroy function releases it.
    g_hash_table_insert(properties, const_cast<char*>("org.freedesktop.Secret.Item.Label"),
                        g_variant_ref_sink(g_variant_new_string(label.c_str())));
    g_hash_table_insert(properties, const_cast<char*>("org.freedesktop.Secret.Item.Attributes"),
                        g_variant_ref_sink(g_variant_builder_end(&attributes)));
    // The length is passed explicitly, so a secret with NUL bytes is stored whole.
    g_autoptr(SecretValue) value =
        secret_value_new(data.data(), static_cast<gssize>(data.size()), "text/plain");
    // Replace: should another writer have added the item meanwhile, the
    // later write wins instead of leaving two items.
    secret_service_create_item_dbus_path(svc(), collection.c_str(), properties, value, SECRET_ITEM_CREATE_REPLACE,
                                         call_.cancellable(), call_.callback(), call_.start());
    g_autoptr(GError) e = nullptr;
    g_autofree gchar* path = call_.wait(
        [&](GAsyncResult* r) { return secret_service_create_item_dbus_path_finish(svc(), r, &e); });
    if (!path) return transfer(failed(e));
    return Keychain::kSuccess;
}

// Calls the item's SetSecret directly, which leaves its label and attributes as they are.
std::int32_t Operation::set_secret(const std::string& item, std::string_view data) {
    g_autoptr(SecretValue) value =
        secret_value_new(data.data(), static_cast<gssize>(data.size()), "text/plain");
    // The secret is encoded for the current transfer session and is of no use on another one. That
    // is why a retry repeats the whole operation and not just the call.
    GVariant* secret = secret_service_encode_dbus_secret(svc(), value);
    // There is no D-Bus error to examine here, so kOther is passed directly, which marks the
    // session for replacement.
    if (!secret) return transfer(Keychain::kOther);
    g_autoptr(GError) e = nullptr;
    g_autoptr(GVariant) reply = call_dbus(item, "org.freedesktop.Secret.Item", "SetSecret",
                                          g_variant_new("(@(oayays))", secret), nullptr, e);
    return reply ? Keychain::kSuccess : transfer(failed(e));
}

std::int32_t Operation::erase(const std::string& item) {
    secret_service_delete_item_dbus_path(svc(), item.c_str(), call_.cancellable(), call_.callback(),
                                         call_.start());
    g_autoptr(GError) e = nullptr;
    const bool ok = call_.wait(
        [&](GAsyncResult* r) { return secret_service_delete_item_dbus_path_finish(svc(), r, &e) != FALSE; });
    if (ok) return Keychain::kSuccess;
    // An item deleted by someone else since the search counts as removed, so the keychain's loop
    // goes on to the remaining matches. A failure without an error is a dismissed prompt and stops
    // it with kUserCanceled.
    const std::int32_t status = failed(e);
    return status == Keychain::kItemNotFound ? Keychain::kSuccess : status;  // gone already
}

// The service answers with two object paths, the collection and a prompt, where "/" stands for
// none. Either the collection exists at once, or its path comes as the prompt's result. The caller
// must have checked that prompting is allowed.
std::int32_t Operation::create_default_collection(std::string& path) {
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Collection.Label",
                          g_variant_new_string("Default keyring"));
    g_autoptr(GError) e = nullptr;
    // The last argument sets the "default" alias on the new collection, so the next
    // writable_default_collection() finds it and does not create another.
    g_autoptr(GVariant) reply =
        call_dbus("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "CreateCollection",
                  g_variant_new("(@a{sv}s)", g_variant_builder_end(&properties), "default"), G_VARIANT_TYPE("(oo)"), e);
    if (!reply) return failed(e);
    const gchar* created = nullptr;
    const gchar* prompt = nullptr;
    // Both strings point into reply and are valid only as long as it lives, which covers the
    // prompt below.
    g_variant_get(reply, "(&o&o)", &created, &prompt);
    // No prompt is needed, so the collection must already be there; "/" for both paths leaves
    // nothing to use.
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

// Shows a prompt of the service and waits for its end. On success the caller owns result. A null
// type accepts a result of any type, which the caller then has to check.
std::int32_t Operation::run_prompt(const char* prompt, const GVariantType* type, GVariant*& result) {
    // A person needs more time than a service, so the longer deadline runs while the prompt is up,
    // and the ordinary one starts anew afterwards for the steps that follow.
    call_.rearm(limits_.prompt_deadline);
    secret_service_prompt_at_dbus_path(svc(), prompt, type, call_.cancellable(), call_.callback(), call_.start());
    g_autoptr(GError) pe = nullptr;
    result = call_.wait(
        [&](GAsyncResult* r) { return secret_service_prompt_at_dbus_path_finish(svc(), r, &pe); });
    call_.rearm(limits_.deadline);
    if (!result) return failed(pe);  // no error: dismissed
    return Keychain::kSuccess;
}

// Only helps search() to choose its deadline, so it is lenient: unless the deadline passed, an
// unreadable list or collection is treated as not locked and the search still runs.
std::int32_t Operation::any_collection_locked(bool& locked) {
    locked = false;
    g_autoptr(GError) e = nullptr;
    // The property is asked of the service itself and not taken from the proxy's cache, which
    // could be out of date.
    g_autoptr(GVariant) reply = call_dbus("/org/freedesktop/secrets", "org.freedesktop.DBus.Properties", "Get",
                                          g_variant_new("(ss)", "org.freedesktop.Secret.Service", "Collections"),
                                          G_VARIANT_TYPE("(v)"), e);
    if (call_.expired()) return failed(e);
    if (!reply) return Keychain::kSuccess;
    g_autoptr(GVariant) value = nullptr;
    g_variant_get(reply, "(v)", &value);
    // The reply type only promises a variant, so the type of the value inside has to be checked
    // before it is read as paths.
    if (!g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH_ARRAY)) return Keychain::kSuccess;
    gsize n = 0;
    // Only the array is ours to free; its strings belong to value. The copies below do not depend
    // on either.
    g_autofree const gchar** paths = g_variant_get_objv(value, &n);
    const std::vector<std::string> collections(paths, paths + n);
    for (const auto& c : collections) {
        bool this_locked = false;
        if (auto s = collection_locked(c, this_locked); s != Keychain::kSuccess) {
            // A collection may vanish between the listing and this query, so its failure is passed
            // over. An expired deadline would fail the remaining queries as well, so it ends the
            // loop.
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

// Has the destructor drop the connection, and hands the status back unchanged so that it can be
// used in a return statement.
std::int32_t Operation::unavailable(std::int32_t status) {
    unavailable_ = true;
    return status;
}

// For the steps that carry a secret. Only kOther, a failure without a named reason, is blamed on
// the session; a locked or missing item would fail the same way on a new one. The mark makes the
// destructor drop the connection and with_session() try once more.
std::int32_t Operation::transfer(std::int32_t status) {
    if (status == Keychain::kOther) transfer_failed_ = true;
    return status;
}

// The common way from an error to a status. A null error is allowed: it reads as an expired
// deadline or else as a dismissed prompt. For kNotAvailable the connection is marked as well, so
// callers need not do it.
std::int32_t Operation::failed(const GError* e) {
    const std::int32_t status = status_of(e, call_);
    return status == Keychain::kNotAvailable ? unavailable(status) : status;
}

// Asks the service for the collection's current Locked property. On failure locked keeps its old
// value, so callers must test the status first.
std::int32_t Operation::collection_locked(const std::string& path, bool& locked) {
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

// Success means only that the request or its prompt ended without an error, so callers read the
// state again. The paths must not be empty strings, as each has to be a valid object path.
std::int32_t Operation::unlock(const std::vector<std::string>& paths) {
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
    // The service could answer without asking the person, so there is no prompt to run.
    if (std::string_view(prompt) == "/") return Keychain::kSuccess;
    g_autoptr(GVariant) result = nullptr;
    return run_prompt(prompt, G_VARIANT_TYPE("ao"), result);
}

// Makes one D-Bus call to the service and waits for it. The floating parameters are consumed, and
// the caller owns the reply. A null reply usually comes with e set, but e stays null when the
// cancelled call never ended and was given up.
GVariant* Operation::call_dbus(const std::string& path, const char* interface, const char* method, GVariant* parameters,
                               const GVariantType* reply_type, GError*& e) {
    GDBusProxy* proxy = G_DBUS_PROXY(svc());
    GDBusConnection* bus = g_dbus_proxy_get_connection(proxy);
    // The -1 selects GDBus's default timeout; the operation's own deadline works separately,
    // through the cancellable.
    g_dbus_connection_call(bus, g_dbus_proxy_get_name(proxy), path.c_str(), interface, method, parameters,
                           reply_type, G_DBUS_CALL_FLAGS_NONE, -1, call_.cancellable(), call_.callback(),
                           call_.start());
    return call_.wait([&](GAsyncResult* r) { return g_dbus_connection_call_finish(bus, r, &e); });
}

}  // namespace tandrel::backend::linux_::secret_service

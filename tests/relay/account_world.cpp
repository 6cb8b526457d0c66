// Gives the keychain tests a second way into the keyring, through libsecret instead of the
// keychain under test, and decides whether they may run at all. The guard first asks for the
// private world and then, for an unlocked keyring, sends a probe lookup. The lookup and locking
// helpers each open a short-lived connection of their own, while the clearing helper goes through
// the keychain it is given. Problems are reported as gtest failures in the calling test. The macro
// has to stand before the libsecret include that reads it.
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include "account_world.hpp"

#include <libsecret/secret.h>

#include <cstdlib>
#include <cstring>

#include "backend/linux/keychain_secret_service.hpp"

namespace tandrel::test {

namespace {

// One Secret Service connection for the test helpers, with its own context so
// that nothing here depends on a main loop.
struct Helper {
    GMainContext* context = g_main_context_new();
    SecretService* service = nullptr;

    Helper() {
        g_main_context_push_thread_default(context);
        g_autoptr(GError) e = nullptr;
        // KWallet refuses about one transfer key in 256 (InvalidArgs); each
        // try draws a new one.
        for (int attempt = 0; attempt < 4 && !service; ++attempt) {
            // The GError must be empty again before the next try, because GLib expects a null
            // error on entry.
            g_clear_error(&e);
            service = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, &e);
            // Only the refused transfer key is worth another try. Success leaves e null, which
            // does not match either, so it ends the loop as well.
            if (!g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS)) break;
        }
        if (e) ADD_FAILURE() << "Secret Service: " << e->message;
    }
    ~Helper() {
        g_clear_object(&service);
        // Runs what is still queued on the context after the service is released, so that no
        // pending callback is dropped with it. The pop must come before the last reference goes.
        while (g_main_context_iteration(context, FALSE)) {
        }
        g_main_context_pop_thread_default(context);
        g_clear_pointer(&context, g_main_context_unref);
    }
};

}  // namespace

std::string keyring_unavailable_reason(const char* wanted_kind) {
    if (auto why = private_world_unavailable(wanted_kind); !why.empty()) return why;
    if (std::string_view(wanted_kind) == "unlocked") {
        // The world promises a keyring; make sure one answers before relying on it.
        std::string data;
        auto keychain = backend::linux_::make_secret_service_keychain(std::chrono::seconds(10));
        if (keychain->copy_matching("com.nurelo.tandrel.probe", "probe", data) == core::os::Keychain::kNotAvailable)
            return "no Secret Service is reachable on this session bus";
    }
    return {};
}

std::vector<StoredItem> stored_items(const std::string& account) {
    // Declared first so that it is destroyed last: the items and attributes below are released
    // while the connection's context is still in place.
    Helper h;
    std::vector<StoredItem> found;
    if (!h.service) return found;
    // No schema filter: an item written under another schema name counts too.
    g_autoptr(GHashTable) attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>("com.nurelo.tandrel"));
    g_hash_table_insert(attributes, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
    g_autoptr(GError) e = nullptr;
    // SECRET_SEARCH_ALL asks for every match instead of just the first, so duplicates show up.
    g_autolist(SecretItem) items = secret_service_search_sync(h.service, nullptr, attributes, SECRET_SEARCH_ALL, nullptr, &e);
    if (e) {
        ADD_FAILURE() << "search: " << e->message;
        return found;
    }
    for (GList* l = items; l; l = l->next) {
        auto* item = SECRET_ITEM(l->data);
        StoredItem s;
        s.path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(item));
        g_autofree gchar* label = secret_item_get_label(item);
        s.label = label ? label : "";
        g_autoptr(GHashTable) attrs = secret_item_get_attributes(item);
        GHashTableIter it;
        gpointer k, v;
        g_hash_table_iter_init(&it, attrs);
        while (g_hash_table_iter_next(&it, &k, &v)) s.attributes[static_cast<char*>(k)] = static_cast<char*>(v);
        found.push_back(std::move(s));
    }
    return found;
}

void lock_default_collection() {
    Helper h;
    ASSERT_NE(h.service, nullptr);
    g_autoptr(GError) e = nullptr;
    g_autofree gchar* path = secret_service_read_alias_dbus_path_sync(h.service, "default", nullptr, &e);
    ASSERT_EQ(e, nullptr);
    // Checked apart from the error, since an alias that points to no collection gives a null path
    // without one.
    ASSERT_NE(path, nullptr);
    const gchar* paths[] = {path, nullptr};
    g_auto(GStrv) locked = nullptr;
    const gint count = secret_service_lock_dbus_paths_sync(h.service, paths, nullptr, &locked, &e);
    ASSERT_EQ(e, nullptr);
    ASSERT_EQ(count, 1);
}

void clear_program_items(core::os::Keychain& keychain) {
    for (auto item : {relay::storage::kSessionItem, relay::storage::kCredentialsItem, relay::storage::kProvisioningItem}) {
        const auto status = keychain.remove(relay::storage::kService, item);
        // Nothing to remove is the usual case on a first run and counts as cleared.
        ASSERT_TRUE(status == core::os::Keychain::kSuccess || status == core::os::Keychain::kItemNotFound) << status;
    }
}

}  // namespace tandrel::test

#pragma once
// The Secret Service's methods as the keychain uses them, each one D-Bus
// exchange (or a prompt) under the call's deadline, its failure answered as
// a keychain status (core/os/keychain.hpp).
//
// A locked collection is unlocked only when the keychain may ask, through
// the service's Unlock method and its prompt, under a deadline of its own.
// Providers differ (GNOME Keyring, KWallet, KeePassXC): a default collection
// that does not exist yet is created, where the keychain may ask, through the
// service's CreateCollection and its prompt (KWallet's wallet wizard); a
// provider that unlocks through a dialog of its own instead of a prompt
// (KeePassXC) holds a search until the person is done, so where the keychain
// may ask, a search while some collection is locked waits as long as a prompt.
// A bus with no Secret Service on it, and none to start, answers
// kServiceNotRunning, whose message says what to install.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "backend/linux/secret_service_call.hpp"
#include "core/os/keychain.hpp"

namespace tandrel::backend::linux_::secret_service {

// The items a search found, by object path.
struct Found {
    std::vector<std::string> unlocked;
    std::vector<std::string> locked;
    bool empty() const { return unlocked.empty() && locked.empty(); }
};

struct Limits {
    std::chrono::milliseconds deadline;
    std::chrono::milliseconds prompt_deadline;
    core::os::Interaction interaction;
};

// One keychain operation: holds the process's keychain lock and the shared
// connection for as long as it runs. Every step answers a keychain status.
class Operation {
public:
    explicit Operation(const Limits& limits);
    ~Operation();

    // The shared connection with a transfer session, opened when there is
    // none yet or its service has been replaced since. Any failure here means
    // there is no usable Secret Service.
    std::int32_t open();

    std::int32_t search(std::string_view service, std::string_view account, Found& found);
    // Searches, and when the window may ask, has the service unlock what the
    // search found locked.
    std::int32_t search_unlocked(std::string_view service, std::string_view account, Found& found);
    std::int32_t read(const std::string& item, std::string& data);

    // The collection new items go to. Where none is the default yet (a
    // fresh KWallet), it is created where the keychain may ask (creating one
    // needs a prompt); otherwise kNoDefaultKeychain. It must be unlocked, by
    // asking where that is allowed.
    std::int32_t writable_default_collection(std::string& path);
    std::int32_t create(const std::string& collection, std::string_view service, std::string_view account,
                        std::string_view data);
    std::int32_t set_secret(const std::string& item, std::string_view data);
    std::int32_t erase(const std::string& item);

    // A secret's transfer (create, read, set_secret) failed for a reason the
    // service did not name. The transfer session is then let go with the
    // operation, so that the next one opens a new one.
    bool transfer_failed() const { return transfer_failed_; }

private:
    SecretService* svc() const { return connection().service; }

    std::int32_t search_items(std::string_view service, std::string_view account, Found& found);

    // The service's CreateCollection with the alias "default" and, when it
    // answers with a prompt, the prompt (KWallet's wallet wizard), waited for
    // under the prompt's deadline. The label is the one libsecret gives the
    // default collection it creates. Dismissing it answers kUserCanceled.
    std::int32_t create_default_collection(std::string& path);

    // The service's prompt at `prompt`, under the prompt's own deadline; its
    // result, of `type`, in `result` (null until then, owned by the caller). A
    // dismissed prompt answers kUserCanceled.
    std::int32_t run_prompt(const char* prompt, const GVariantType* type, GVariant*& result);

    // Whether any collection of the service is locked. A service without
    // the property (or that refuses to tell) counts as having none.
    std::int32_t any_collection_locked(bool& locked);

    std::int32_t unavailable(std::int32_t status);
    std::int32_t failed(const GError* e);
    std::int32_t transfer(std::int32_t status);
    std::int32_t collection_locked(const std::string& path, bool& locked);

    // The service's Unlock, and when it answers with a prompt, the prompt:
    // shown by the service (gnome-keyring's prompter), waited for under the
    // prompt's own deadline. Dismissing it answers kUserCanceled.
    std::int32_t unlock(const std::vector<std::string>& paths);

    GVariant* call_dbus(const std::string& path, const char* interface, const char* method, GVariant* parameters,
                        const GVariantType* reply_type, GError*& e);

    Limits limits_;
    std::unique_lock<std::mutex> hold_;  // taken before the call's stay on the context, released after
    Call call_;
    bool unavailable_ = false;
    bool transfer_failed_ = false;
};

}  // namespace tandrel::backend::linux_::secret_service

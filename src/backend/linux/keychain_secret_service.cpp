// The keychain on the freedesktop Secret Service, with SecItem semantics:
// items are found by the schema "com.nurelo.tandrel" and the attributes
// "service" and "account"; add refuses an existing item, update replaces only
// the secret, remove deletes every match. The service's methods are in
// secret_service_operation.hpp, the connection and the deadlines in
// secret_service_call.hpp.
#include "backend/linux/keychain_secret_service.hpp"

#include "backend/linux/secret_service_operation.hpp"
#include "backend/linux/texts.hpp"

#include <string>

namespace tandrel::backend::linux_ {

using core::os::Interaction;
using core::os::Keychain;
using core::os::KeychainTexts;
using secret_service::Found;
using secret_service::Limits;
using secret_service::Operation;

namespace {

class SecretServiceKeychain final : public Keychain {
public:
    explicit SecretServiceKeychain(Limits limits) : limits_(limits) {}

    std::int32_t copy_matching(std::string_view service, std::string_view account, std::string& data) override {
        return with_session([&](Operation& op) {
            Found found;
            if (auto s = op.search_unlocked(service, account, found); s != kSuccess) return s;
            if (found.unlocked.empty()) return found.locked.empty() ? kItemNotFound : kInteractionNotAllowed;
            return op.read(found.unlocked.front(), data);
        });
    }

    std::int32_t add(std::string_view service, std::string_view account, std::string_view data) override {
        return with_session([&](Operation& op) {
            Found found;
            std::string collection;
            if (auto s = op.search(service, account, found); s != kSuccess) return s;
            if (!found.empty()) return kDuplicateItem;
            if (auto s = op.writable_default_collection(collection); s != kSuccess) return s;
            return op.create(collection, service, account, data);
        });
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
        return with_session([&](Operation& op) {
            Found found;
            if (auto s = op.search_unlocked(service, account, found); s != kSuccess) return s;
            if (found.empty()) return kItemNotFound;
            if (!found.locked.empty()) return kInteractionNotAllowed;
            for (const auto& item : found.unlocked)
                if (auto s = change(op, item); s != kSuccess) return s;
            return kSuccess;
        });
    }

    // One operation on the service's transfer session. KWallet 5 now and
    // then answers a secret's transfer with "Can't find session" for the
    // session it opened for this process: a transfer that failed without a
    // named reason is tried once more, whole, on a session opened afresh.
    // Every step is safe to repeat (an item the first try did add is found
    // by the second's search).
    template <class Steps>
    std::int32_t with_session(Steps steps) {
        for (int attempt = 0;; ++attempt) {
            Operation op(limits_);
            std::int32_t s = op.open();
            if (s == kSuccess) s = steps(op);
            if (attempt > 0 || !op.transfer_failed()) return s;
        }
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

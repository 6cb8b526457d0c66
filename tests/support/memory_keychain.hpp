#pragma once
// A keychain in memory with the answers of a real one and the macOS messages;
// each call can be made to answer a given status instead, for every item or
// for one.
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "backend/macos/texts.hpp"
#include "relay/storage.hpp"

namespace tandrel::test {

class MemoryKeychain : public core::os::Keychain {
public:
    // The program's items (service relay::storage::kService), by account.
    std::map<std::string, std::string> items;
    std::int32_t copy_status = kSuccess, add_status = kSuccess, update_status = kSuccess, remove_status = kSuccess;
    std::string fail_only;  // when set, the statuses above apply to this item only
    int calls = 0;

    std::int32_t copy_matching(std::string_view service, std::string_view account, std::string& data) override {
        std::lock_guard lock(mutex_);
        ++calls;
        if (auto s = status(copy_status, account); s != kSuccess) return s;
        const auto& held = items_of(service);
        auto it = held.find(std::string(account));
        if (it == held.end()) return kItemNotFound;
        data = it->second;
        return kSuccess;
    }
    std::int32_t add(std::string_view service, std::string_view account, std::string_view data) override {
        std::lock_guard lock(mutex_);
        ++calls;
        if (auto s = status(add_status, account); s != kSuccess) return s;
        return items_of(service).emplace(std::string(account), std::string(data)).second ? kSuccess : kDuplicateItem;
    }
    std::int32_t update(std::string_view service, std::string_view account, std::string_view data) override {
        std::lock_guard lock(mutex_);
        ++calls;
        if (auto s = status(update_status, account); s != kSuccess) return s;
        auto& held = items_of(service);
        auto it = held.find(std::string(account));
        if (it == held.end()) return kItemNotFound;
        it->second = data;
        return kSuccess;
    }
    std::int32_t remove(std::string_view service, std::string_view account) override {
        std::lock_guard lock(mutex_);
        ++calls;
        if (auto s = status(remove_status, account); s != kSuccess) return s;
        return items_of(service).erase(std::string(account)) ? kSuccess : kItemNotFound;
    }
    // The macOS words, which the suites pin.
    const core::os::KeychainTexts& texts() const override { return backend::macos::kKeychainTexts; }

    // Items held, of every service.
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        std::size_t n = items.size();
        for (const auto& [service, held] : elsewhere_) n += held.size();
        return n;
    }

private:
    std::int32_t status(std::int32_t configured, std::string_view account) const {
        return fail_only.empty() || fail_only == account ? configured : kSuccess;
    }
    // Another service's items are kept apart, as a real keychain keeps them.
    std::map<std::string, std::string>& items_of(std::string_view service) {
        return service == relay::storage::kService ? items : elsewhere_[std::string(service)];
    }

    mutable std::mutex mutex_;
    std::map<std::string, std::map<std::string, std::string>> elsewhere_;
};

}  // namespace tandrel::test

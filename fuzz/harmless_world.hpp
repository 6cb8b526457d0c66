#pragma once
// A world in which any command may run without touching anything real: a
// keychain in memory, a desktop with no client installed, nobody signed in,
// and a relay origin on a closed loopback port (a sign-in fails at connect).
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <string>

#include "core/app_state.hpp"
#include "app/dispatcher.hpp"
#include "core/runtime.hpp"
#include "core/settings.hpp"
#include "clients/platform/workspace.hpp"
#include "relay/storage.hpp"

namespace tandrel::fuzzing {

class MemoryKeychain : public relay::storage::Keychain {
public:
    std::int32_t copy_matching(std::string_view, std::string_view account, std::string& data) override {
        auto it = items_.find(std::string(account));
        if (it == items_.end()) return kItemNotFound;
        data = it->second;
        return kSuccess;
    }
    std::int32_t add(std::string_view, std::string_view account, std::string_view data) override {
        return items_.emplace(std::string(account), std::string(data)).second ? kSuccess : kDuplicateItem;
    }
    std::int32_t update(std::string_view, std::string_view account, std::string_view data) override {
        auto it = items_.find(std::string(account));
        if (it == items_.end()) return kItemNotFound;
        it->second = std::string(data);
        return kSuccess;
    }
    std::int32_t remove(std::string_view, std::string_view account) override {
        return items_.erase(std::string(account)) ? kSuccess : kItemNotFound;
    }

private:
    std::map<std::string, std::string> items_;
};

class EmptyDesktop : public clients::platform::Workspace {
public:
    std::expected<clients::platform::Application, clients::platform::LookupFailure> application(
        std::string_view) override {
        return std::unexpected(clients::platform::LookupFailure::not_registered);
    }
    std::string_view helper_folder() const override { return {}; }
    std::vector<clients::platform::Instance> running_applications(const clients::platform::Application&) override {
        return {};
    }
    clients::platform::OpenOutcome open_application(const clients::platform::Application&) override {
        return clients::platform::OpenOutcome::not_run;
    }
    const clients::platform::Wording& wording() const override { return clients::platform::kMacWording; }
};

struct HarmlessWorld {
    HarmlessWorld() {
        // Claude Code's settings would be looked for here; nobody is signed
        // in, so nothing is ever written.
        ::setenv("HOME", "/nonexistent/fuzz-home", 1);
        ::unsetenv("CLAUDE_CONFIG_DIR");
    }
    core::Settings settings{"https://127.0.0.1:9", ""};
    core::Runtime runtime{2, 2};
    MemoryKeychain keychain;
    EmptyDesktop desktop;
    core::AppState state;
    app::Dispatcher dispatcher{core::Services{settings, runtime, keychain, desktop}, state};
};

inline HarmlessWorld& world() {
    static auto* w = new HarmlessWorld;  // never destroyed: workers may still run at exit
    return *w;
}

}  // namespace tandrel::fuzzing

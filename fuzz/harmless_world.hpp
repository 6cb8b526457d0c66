#pragma once
// A world in which any command may run without touching anything real: a
// keychain in memory, a desktop with no client installed, nobody signed in,
// and a relay origin on a closed loopback port (a sign-in fails at connect).
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <string>

#include "app/app_state.hpp"
#include "app/dispatcher.hpp"
#include "app/runtime.hpp"
#include "app/settings.hpp"
#include "clients/client/workspace.hpp"
#include "relay/storage.hpp"

namespace tandrel::fuzzing {

class MemoryKeychain : public storage::Keychain {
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

class EmptyDesktop : public client::platform::Workspace {
public:
    std::expected<client::platform::Application, client::platform::LookupFailure> application(
        std::string_view) override {
        return std::unexpected(client::platform::LookupFailure::not_registered);
    }
    std::string_view helper_folder() const override { return {}; }
    std::vector<client::platform::Instance> running_applications(const client::platform::Application&) override {
        return {};
    }
    client::platform::OpenOutcome open_application(const client::platform::Application&) override {
        return client::platform::OpenOutcome::not_run;
    }
    const client::platform::Wording& wording() const override { return client::platform::kMacWording; }
};

struct HarmlessWorld {
    HarmlessWorld() {
        // Claude Code's settings would be looked for here; nobody is signed
        // in, so nothing is ever written.
        ::setenv("HOME", "/nonexistent/fuzz-home", 1);
        ::unsetenv("CLAUDE_CONFIG_DIR");
    }
    Settings settings{"https://127.0.0.1:9", ""};
    Runtime runtime{2, 2};
    MemoryKeychain keychain;
    EmptyDesktop desktop;
    AppState state;
    app::Dispatcher dispatcher{Services{settings, runtime, keychain, desktop}, state};
};

inline HarmlessWorld& world() {
    static auto* w = new HarmlessWorld;  // never destroyed: workers may still run at exit
    return *w;
}

}  // namespace tandrel::fuzzing

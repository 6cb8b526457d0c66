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
#include "support/memory_keychain.hpp"
#include "support/scripted_workspace.hpp"

namespace tandrel::test {

struct HarmlessWorld {
    HarmlessWorld() {
        // Claude Code's settings would be looked for here; nobody is signed
        // in, so nothing is ever written.
        ::setenv("HOME", "/nonexistent/fuzz-home", 1);
        ::unsetenv("CLAUDE_CONFIG_DIR");
    }
    core::Settings settings{"https://127.0.0.1:9", ""};
    core::Runtime runtime{2, 2};
    test::MemoryKeychain keychain;
    test::EmptyDesktop desktop;
    core::AppState state;
    app::Dispatcher dispatcher{core::Services{settings, runtime, keychain, desktop}, state};
};

inline HarmlessWorld& harmless_world() {
    static auto* w = new HarmlessWorld;  // never destroyed: workers may still run at exit
    return *w;
}

}  // namespace tandrel::test

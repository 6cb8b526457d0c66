#pragma once
// The world the client commands run in: the reference relay with a user
// signed in to it, a temporary HOME, and the core's services over an
// in-memory keychain and a scripted workspace.
#include <optional>

#include "core/app_state.hpp"
#include "core/runtime.hpp"
#include "core/services.hpp"
#include "files_sandbox.hpp"
#include "relay/support/relay_fixture.hpp"
#include "support/memory_keychain.hpp"
#include "support/scripted_workspace.hpp"

namespace tandrel::test {

class SignedInWorld : public RelayTest {
protected:
    void SetUp() override {
        RelayTest::SetUp();
        services_.emplace(core::Services{settings(), runtime_, keychain_, workspace_});
        ASSERT_TRUE(state_.store_token(relay().issue_token(kDemoEmail)));
    }
    void TearDown() override {
        services_.reset();
        RelayTest::TearDown();
    }

    Sandbox box;
    core::Runtime runtime_{2, 2};
    core::AppState state_;
    MemoryKeychain keychain_;
    ScriptedWorkspace workspace_;
    std::optional<core::Services> services_;
};

}  // namespace tandrel::test

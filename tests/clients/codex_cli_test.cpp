// The real Codex command-line client (npm @openai/codex, installed by `make
// test` into tests/codex-cli) reads the config.toml and auth.json that the
// program writes around a person's own settings (a chosen profile among
// them), and sends its request to the relay with the relay key and the chosen
// model.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "clients/codex.hpp"
#include "core/runtime.hpp"
#include "files_sandbox.hpp"
#include "relay/storage.hpp"
#include "relay/support/relay_fixture.hpp"
#include "support/memory_keychain.hpp"
#include "support/scripted_workspace.hpp"

namespace tandrel::test::codex_cli_test {
namespace {

using test::lay_out;
using test::Sandbox;

class CodexCli : public test::RelayTest {
protected:
    // Runs the client once in `box` and answers the relay calls it made and
    // its log; it fails after its first request (the relay has no model API).
    std::pair<std::vector<relay_sim::RecordedRequest>, std::string> run_cli(const Sandbox& box) {
        const std::filesystem::path cli = CODEX_CLI;
        relay().clear_requests();
        const std::string command =
            "cd '" + box.root().string() + "' && env -u CODEX_HOME -u OPENAI_API_KEY HOME='" + box.home().string() +
            "' SSL_CERT_FILE='" + test_relay().ca_file().string() + "' timeout 120 '" + cli.string() +
            "' exec --skip-git-repo-check -c model_providers.custom.request_max_retries=0"
            " -c model_providers.custom.stream_max_retries=0 'say hi' </dev/null >'" +
            (box.root() / "codex.log").string() + "' 2>&1";
        int status = std::system(command.c_str());
        const std::string log = test::read_file(box.root() / "codex.log").value_or("");
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 124) << "the client did not end: " << log;
        std::vector<relay_sim::RecordedRequest> calls;
        for (auto& r : relay().requests())
            if (r.method == "POST" && r.path == "/responses") calls.push_back(r);
        return {calls, log};
    }
};

TEST_F(CodexCli, ReadsTheMergedConfigurationAndCallsTheRelay) {
    const std::filesystem::path cli = CODEX_CLI;
    if (!std::filesystem::exists(cli))
        GTEST_SKIP() << "the Codex command-line client is not installed (npm ci in tests/codex-cli failed or was not run)";
    if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";

    // A person's own settings around the relay's; and a profile chosen at
    // the top level whose provider is not the relay (which this client also
    // refuses to start with): after the change, the relay is called.
    const char* befores[] = {
        "approval_policy = \"never\"\n"
        "model = \"o3\"\n"
        "[projects.\"/home/me/work\"]\n"
        "trust_level = \"trusted\"\n"
        "[tui]\n"
        "notifications = true\n"
        "[model_providers.local]\n"
        "name = \"Local\"\n"
        "base_url = \"http://127.0.0.1:9/v1\"\n",
        "profile = \"work\"\n"
        "[profiles.work]\n"
        "model_provider = \"local\"\n"
        "model = \"o3\"\n"
        "[model_providers.local]\n"
        "name = \"Local\"\n"
        "base_url = \"http://127.0.0.1:9/v1\"\n",
    };
    for (const char* before : befores) {
        SCOPED_TRACE(before);
        Sandbox box;
        lay_out(box.home(), {{".codex/config.toml", std::string("file:") + before}});
        const std::string key = "sk-relay-cli-check";
        ASSERT_TRUE(clients::codex::write_codex(key, "gpt-6-sol", settings().relay_origin));
        const auto [calls, log] = run_cli(box);
        ASSERT_FALSE(calls.empty()) << "the client never called the relay:\n" << log;
        EXPECT_EQ(calls.front().header("authorization"), "Bearer " + key);
        auto body = nlohmann::json::parse(calls.front().body, nullptr, false);
        ASSERT_TRUE(body.is_object()) << calls.front().body.substr(0, 200);
        EXPECT_EQ(body.value("model", ""), "gpt-6-sol");
        EXPECT_EQ(log.find("Error loading config"), std::string::npos) << log;
    }
}

// The Codex CLI alone, as most Linux users have it: no desktop app, so
// enable_codex writes the files with nothing to restart, and the CLI calls
// the relay with the key it provisioned.
TEST_F(CodexCli, WithNoDesktopAppTheCliUsesTheProvisionedKey) {
    if (!std::filesystem::exists(CODEX_CLI))
        GTEST_SKIP() << "the Codex command-line client is not installed (npm ci in tests/codex-cli failed or was not run)";
    if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
    Sandbox box;
    core::Runtime runtime{2, 2};
    core::AppState state;
    test::MemoryKeychain keychain;
    test::ScriptedWorkspace workspace;
    workspace.app_optional = true;
    workspace.lookup = std::unexpected(core::os::LookupFailure::not_registered);
    const core::Services services{settings(), runtime, keychain, workspace};
    ASSERT_TRUE(state.store_token(relay().issue_token(test::kDemoEmail)));

    auto enabled = clients::codex::enable_codex(services, state, {.group_id = 1, .model = "gpt-6.1-sol"});
    ASSERT_TRUE(enabled) << enabled.error();
    EXPECT_FALSE(enabled->desktop_client);
    EXPECT_EQ(workspace.opens, 0);
    auto provisioned = relay::storage::load<relay::storage::ProvisionedKey>(keychain, relay::storage::kProvisioningItem);
    ASSERT_TRUE(provisioned && *provisioned);

    const auto [calls, log] = run_cli(box);
    ASSERT_FALSE(calls.empty()) << "the client never called the relay:\n" << log;
    EXPECT_EQ(calls.front().header("authorization"), "Bearer " + (*provisioned)->secret);
    auto body = nlohmann::json::parse(calls.front().body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << calls.front().body.substr(0, 200);
    EXPECT_EQ(body.value("model", ""), "gpt-6.1-sol");
}

}  // namespace
}  // namespace tandrel::test::codex_cli_test

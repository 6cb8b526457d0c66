// Keychain items that another program of the user stored under this
// program's attributes, far larger than any record of ours: the real program
// refuses each as damaged without decoding it, sends nothing of it to the
// relay, and its memory stays near what it needs anyway.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "core/os/keychain.hpp"
#include "faults/stdio_child.hpp"
#include "faults/world.hpp"
#include "relay/storage.hpp"

namespace tandrel::test::planted_items_test {
namespace {

const std::string kCorrupt = "保存的本机凭据已损坏，请重新登录。";

// The program's peak memory over restore_session and get_saved_credentials,
// with whatever the keyring holds; the answers in `answers`.
long peak_over_restore(World& world, std::vector<json>& answers) {
    StdioChild program(NURELO_BIN, world.env());
    for (const char* cmd : {"restore_session", "get_saved_credentials"}) {
        auto answer = program.call(cmd, cmd, json::object(), 60s);
        answers.push_back(answer ? *answer : json("<no answer>"));
    }
    const long peak = program.peak_kib();
    auto status = program.finish(30s);
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    return peak;
}

TEST(PlantedItems, TwentyMebibytesAreDamagedUnreadAndUnsent) {
    REQUIRE_PRIVATE_WORLD("unlocked");
    World world(/*with_client=*/false);
    auto keychain = core::os::make_system_keychain(core::os::Interaction::never);
    for (auto item : {relay::storage::kSessionItem, relay::storage::kCredentialsItem})
        keychain->remove(relay::storage::kService, item);

    // A session of ours, for the figure to compare with.
    const std::string token = world.relay().sim().issue_token(test::kDemoEmail);
    ASSERT_EQ(keychain->add(relay::storage::kService, relay::storage::kSessionItem,
                            json{{"access_token", token}}.dump()),
              core::os::Keychain::kSuccess);
    std::vector<json> answers;
    const long usual = peak_over_restore(world, answers);
    ASSERT_TRUE(answers[0].contains("ok")) << answers[0].dump();

    // Well-formed records, 20 MiB each.
    const std::string huge(std::size_t{20} << 20, 'x');
    ASSERT_EQ(keychain->update(relay::storage::kService, relay::storage::kSessionItem,
                               json{{"access_token", huge}}.dump()),
              core::os::Keychain::kSuccess);
    ASSERT_EQ(keychain->add(relay::storage::kService, relay::storage::kCredentialsItem,
                            json{{"email", "a@example.com"}, {"password", huge}}.dump()),
              core::os::Keychain::kSuccess);
    world.relay().sim().clear_requests();
    answers.clear();
    const long planted = peak_over_restore(world, answers);
    for (const auto& a : answers) EXPECT_EQ(a.value("error", "<ok>"), kCorrupt) << a.dump().substr(0, 200);
    EXPECT_TRUE(world.relay().sim().requests().empty()) << "nothing of the item was sent";
    // The item crosses the session bus whole: the D-Bus library's read
    // buffer, the message and the Secret Service library's decoded copy
    // hold it a few times over while it is fetched. The program itself keeps
    // no more than the bound of it and decodes none of it.
    RecordProperty("peak_kib_usual", std::to_string(usual));
    RecordProperty("peak_kib_planted", std::to_string(planted));
    // Sanitized builds keep shadow memory of their own for every byte.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_LT(planted - usual, 5 * 20 * 1024) << "usual " << usual << " KiB, planted " << planted << " KiB";
#endif

    for (auto item : {relay::storage::kSessionItem, relay::storage::kCredentialsItem})
        keychain->remove(relay::storage::kService, item);
}

}  // namespace
}  // namespace tandrel::test::planted_items_test

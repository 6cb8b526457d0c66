// Client files that the real program must read without crashing: a
// config.toml nested far deeper than any real one, as a dotted key and as a
// table header. Every command answers; the reset is the way back.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <fstream>

#include "clients/codex_config_text.hpp"
#include "clients/client_config.hpp"
#include "faults/stdio_child.hpp"
#include "faults/world.hpp"

namespace tandrel::test::deep_files_test {
namespace {

const json kEnable = {{"groupId", 1}, {"keyId", 101}, {"model", "gpt-6-sol"}};
const std::string kOwnAuth = R"({"tokens":{"id_token":"mine"}})";

// Returns void because a fatal gtest assertion may only stand in a function that does.
void sign_in(StdioChild& program) {
    auto login = program.call("login", "login",
                              {{"email", test::kDemoEmail}, {"password", test::kDemoPassword}, {"rememberCredentials", false}});
    ASSERT_TRUE(login && login->contains("ok")) << (login ? login->dump() : "no answer");
}

// Joins n keys with dots: parts(3) gives "a.a.a". Any n below 2 gives the single "a".
std::string parts(int n) {
    std::string key = "a";
    for (int i = 1; i < n; ++i) key += ".a";
    return key;
}

// The folder must exist, since this form of directory_iterator throws when it cannot open it.
std::vector<fs::path> kept_aside(const fs::path& dir) {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().starts_with("config.toml.invalid-")) found.push_back(e.path());
    return found;
}

TEST(DeepFiles, ConfigNestedFortyThousandLevelsIsRefusedAndTheResetIsTheWayBack) {
    REQUIRE_PRIVATE_WORLD("unlocked");
    struct Case {
        const char* name;
        std::string config;
    } cases[] = {
        {"a dotted key of 40,000 parts", parts(40000) + " = 1\n"},
        {"a table header of 40,000 parts", "[" + parts(40000) + "]\nx = 1\n"},
        {"an array of tables 40,000 deep", "[[" + parts(40000) + "]]\n"},
        {"inline tables and arrays mixed", "x = " + [] {
             std::string open, close;
             // Each closer goes in at the front, so closers end up in the reverse order of their
             // openers. Two rounds would give "[{a = " and "}]", so the value reads [{a = 1}]; the
             // full loop nests 20,000 levels, arrays and inline tables by turns.
             for (int i = 0; i < 20000; ++i) open += i % 2 ? "{a = " : "[", close.insert(0, i % 2 ? "}" : "]");
             return open + "1" + close;
         }() + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new world for each case, so the single file kept aside, counted below, can only come
        // from this case's reset.
        World world(/*with_client=*/true);
        const fs::path dir = world.codex_dir();
        fs::create_directories(dir);
        std::ofstream(dir / "auth.json") << kOwnAuth;
        std::ofstream(dir / "config.toml") << c.config;

        StdioChild program(NURELO_BIN, world.env());
        sign_in(program);
        auto shown = program.call("config", "get_client_config", {{"platform", "openai"}});
        // A program that crashed while parsing shows up here as a missing answer, so its standard
        // error goes into the message.
        ASSERT_TRUE(shown) << "no answer; stderr: " << program.standard_error();
        // An answer without an error yields "<ok>", which makes an unexpected success fail the
        // comparison.
        EXPECT_EQ(shown->value("error", "<ok>"), clients::client_config::kUnreadable);

        auto enabled = program.call("enable", "enable_codex", kEnable);
        ASSERT_TRUE(enabled) << "no answer; stderr: " << program.standard_error();
        EXPECT_EQ(enabled->value("error", "<ok>"), clients::codex::kUnreadableConfig);
        // A refused enable must leave both files byte for byte as they were, auth.json included,
        // though only config.toml is unreadable.
        EXPECT_EQ(read_file(dir / "config.toml"), c.config);
        EXPECT_EQ(read_file(dir / "auth.json"), kOwnAuth);

        auto reset = program.call("reset", "reset_chatgpt_login", json::object(), 60s);
        ASSERT_TRUE(reset) << "no answer; stderr: " << program.standard_error();
        EXPECT_TRUE(reset->contains("ok")) << reset->dump();
        // The reset cannot edit a config it is unable to parse, so a fixed text takes its place
        // and the sign-in file goes.
        EXPECT_EQ(read_file(dir / "config.toml"), std::string(clients::codex::kResetConfig));
        EXPECT_FALSE(fs::exists(dir / "auth.json"));
        auto aside = kept_aside(dir);
        // Fatal, because the next check reads aside[0]. That file must hold the original bytes, so
        // the reset loses nothing the user wrote.
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(read_file(aside[0]), c.config);

        // After the reset the client is usable again.
        shown = program.call("again", "get_client_config", {{"platform", "openai"}});
        ASSERT_TRUE(shown);
        EXPECT_TRUE(shown->contains("ok")) << shown->dump();

        auto status = program.finish(30s);
        ASSERT_TRUE(status) << "the program did not end after its input closed";
        // WIFEXITED comes first because the exit code means something only after a normal exit;
        // death by a signal, as from an exhausted stack, fails here.
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
    }
}

}  // namespace
}  // namespace tandrel::test::deep_files_test

#include "clients/toml_nesting.hpp"

#include <gtest/gtest.h>

#include <string>
#include <toml++/toml.h>

#include "clients/client_config.hpp"
#include "clients/codex_config_text.hpp"
#include "support/toml_depth.hpp"

namespace tandrel::test::toml_nesting_test {
namespace {

using namespace clients;

std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

TEST(TomlNesting, CountsEveryWayTomlNests) {
    struct Case {
        const char* name;
        std::string text;
        std::size_t depth;
    } cases[] = {
        {"a plain key", "a = 1\n", 1},
        {"a dotted key", "a.b.c = 1\n", 3},
        {"quoted parts hold dots of their own", "\"a.b\".'c.d' = 1\n", 2},
        {"a table header", "[a.b]\nx = 1\n", 3},
        {"an array of tables", "[[a.b]]\nx.y = 1\n", 5},
        {"a header sets the base until the next", "[a.b.c]\n[d]\nx = 1\n", 3},
        {"arrays", "x = [[[1]], [2]]\n", 4},
        {"inline tables with dotted keys", "x = {a.b = {c = 1}, d = 2}\n", 4},
        {"inline tables in arrays", "x = [{a = [{b = 1}]}]\n", 5},
        {"a multi-line array", "x = [\n  [1],\n  [2],\n]\n", 3},
        {"brackets in strings and comments", "x = \"[[[{{\" # [[[[\ny = '[[['\n", 1},
        {"brackets in multi-line strings", "x = \"\"\"\n[[[\n\\\"\"\"\"\ny = '''[[['''\n", 1},
        {"dots in values", "x = 1.5\ny = 1979-05-27T07:32:00.999Z\n", 1},
        {"a comment line", "# [a.b.c.d]\nx = 1\n", 1},
        // 0: past the bound, where counting may stop.
        {"deep dotted", repeat("a.", 200) + "a = 1\n", 0},
        {"deep header", "[" + repeat("a.", 200) + "a]\n", 0},
        {"deep arrays", "x = " + repeat("[", 200) + repeat("]", 200) + "\n", 0},
        {"deep inline tables", "x = " + repeat("{a = ", 200) + "1" + repeat("}", 200) + "\n", 0},
    };
    for (const auto& c : cases) {
        if (c.depth == 0) EXPECT_GT(toml_nesting(c.text), kMaxTomlNesting) << c.name;
        else EXPECT_EQ(toml_nesting(c.text), c.depth) << c.name;
    }
}

// The scanner never counts less than the parser builds: the deepest value
// of every accepted file, by walking what toml++ made of it.
using test::built_depth;

TEST(TomlNesting, NeverCountsLessThanTheParserBuilds) {
    const char* texts[] = {
        "a.b.c = 1\n[x.y]\nz.w = [[{q = 1}]]\n",
        "[[p]]\nq = {r = [1, {s.t = 2}]}\n[[p]]\n",
        "k = [ [ 1 ], { a = [ { b = 1 } ] } ]\n",
        "'a.b'.c = {d.e.f = [[[]]]}\n",
        "x = [{a = [{b = 1}]}, {c.d = 2}]\n",
        "[a]\nb = {c = {d = 1}}\n[[a.e]]\nf.g = 1\n",
    };
    for (const char* text : texts) {
        auto doc = toml::parse(text);
        EXPECT_GE(toml_nesting(text), built_depth(doc)) << text;
    }
}

TEST(TomlNesting, ADeepFileIsNotTomlToEveryReader) {
    const std::string deep[] = {repeat("a.", 40000) + "a = 1\n", "[" + repeat("a.", 40000) + "a]\n",
                                "x = " + repeat("[", kMaxTomlNesting) + repeat("]", kMaxTomlNesting) + "\n"};
    for (const auto& text : deep) {
        EXPECT_EQ(codex::merge_config(text, "gpt-6-sol", "https://relay.example").error(), codex::kUnreadableConfig);
        EXPECT_EQ(codex::reset_config(text).error(), codex::kUnreadableConfig);
        EXPECT_EQ(client_config::read_codex(text, std::nullopt, "https://relay.example").error(),
                  client_config::kUnreadable);
    }
    // At the bound it is still a configuration.
    const std::string at_bound = repeat("a.", kMaxTomlNesting - 1) + "a = 1\n";
    EXPECT_TRUE(codex::merge_config(at_bound, "gpt-6-sol", "https://relay.example"));
    EXPECT_TRUE(client_config::read_codex(at_bound, std::nullopt, "https://relay.example"));
}

}  // namespace
}  // namespace tandrel::test::toml_nesting_test

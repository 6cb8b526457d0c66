#include "clients/toml_nesting.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>

#include <cstring>
#include <functional>
#include <sstream>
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

// [[a]], [[a.a]], ... down to `parts` parts: every part an array of tables,
// which toml++ builds as two levels (the array, then its last table).
std::string arrays_of_tables(int parts) {
    std::string text, path = "a";
    for (int i = 0; i < parts; ++i, path += ".a") text += "[[" + path + "]]\n";
    return text;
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
        {"a header through arrays of tables", "[[a]]\n[[a.b]]\n[a.b.c]\nx = 1\n", 6},
        {"a table beside an array of tables is one level", "[[a]]\n[b.a]\nx = 1\n", 3},
        {"an array of tables named again in quotes", "[[a]]\n[\"a\".'b']\nx = 1\n", 4},
        {"an escape names the same key", "[[\"\\u0061\\t\"]]\n[\"a\\u0009\".b]\n", 3},
        {"spaces around the dots", "[[ a . b ]]\n[a.b.c]\n", 4},
        {"arrays of tables at the bound", arrays_of_tables(64), 128},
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
        {"arrays of tables past the bound", arrays_of_tables(127), 0},
        {"a deep array of tables header", "[[" + repeat("a.", 40000) + "a]]\n[" + repeat("a.", 40000) + "b]\n", 0},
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
        "[[a]]\n[[a.b]]\n[a.b.c]\nx = [{y = 1}]\n[[a]]\n[a.b]\n",
        "[[\"a\"]]\n[['a'.b]]\n[[a.\"b\".c]]\nd.e = 1\n",
        "[[a.b]]\n[[a.b.c]]\n[a]\nx = 1\n[[a.b.c.d]]\n",
    };
    for (const char* text : texts) {
        auto doc = toml::parse(text);
        EXPECT_GE(toml_nesting(text), built_depth(doc)) << text;
    }
    const std::string chain = arrays_of_tables(127);
    EXPECT_EQ(built_depth(toml::parse(chain)), 254u);
    EXPECT_EQ(toml_nesting(chain, SIZE_MAX), 254u);
}

// The most stack `work` takes, on a thread whose stack is painted first.
std::size_t stack_used(const std::function<void()>& work) {
    constexpr std::size_t kSize = std::size_t{16} << 20;
    void* base = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (base == MAP_FAILED) return SIZE_MAX;
    std::memset(base, 0xA5, kSize);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstack(&attr, base, kSize);
    pthread_t thread;
    auto run = [](void* w) -> void* {
        (*static_cast<const std::function<void()>*>(w))();
        return nullptr;
    };
    const bool started = pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&work)) == 0;
    pthread_attr_destroy(&attr);
    if (started) pthread_join(thread, nullptr);
    const auto* bytes = static_cast<const unsigned char*>(base);
    std::size_t untouched = 0;
    while (untouched < kSize && bytes[untouched] == 0xA5) ++untouched;
    ::munmap(base, kSize);
    return started ? kSize - untouched : SIZE_MAX;
}

// What the bound is for: every form at it is read, merged and reset well
// within the smallest stack a reader runs on (512 KiB).
TEST(TomlNesting, EveryFormAtTheBoundFitsTheSmallestStack) {
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer's instrumentation takes frames of its own size.
    GTEST_SKIP() << "stack use is not measured under ThreadSanitizer";
#endif
    const int b = static_cast<int>(kMaxTomlNesting);
    const std::string forms[] = {
        repeat("a.", b - 1) + "a = 1\n",
        "[" + repeat("a.", b - 2) + "a]\nx = 1\n",
        "x = " + repeat("[", b - 1) + "1" + repeat("]", b - 1) + "\n",
        "x = " + repeat("{a = ", b - 1) + "1" + repeat("}", b - 1) + "\n",
        arrays_of_tables(b / 2),
    };
    for (const auto& text : forms) {
        SCOPED_TRACE(text.substr(0, 40));
        ASSERT_EQ(toml_nesting(text, SIZE_MAX), kMaxTomlNesting);
        const std::size_t used = stack_used([&] {
            EXPECT_TRUE(codex::merge_config(text, "gpt-6-sol", "https://relay.example"));
            EXPECT_TRUE(codex::reset_config(text));
            EXPECT_TRUE(client_config::read_codex(text, std::nullopt, "https://relay.example"));
        });
        EXPECT_LT(used, std::size_t{256} << 10);
    }
}

TEST(TomlNesting, ADeepFileIsNotTomlToEveryReader) {
    // The array text is the tightest case: the key x plus kMaxTomlNesting brackets comes to one
    // level over the limit.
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
    // The repeated parts and the final a make exactly kMaxTomlNesting levels, so the limit itself
    // is inclusive.
    EXPECT_TRUE(codex::merge_config(at_bound, "gpt-6-sol", "https://relay.example"));
    EXPECT_TRUE(client_config::read_codex(at_bound, std::nullopt, "https://relay.example"));
}

}  // namespace
}  // namespace tandrel::test::toml_nesting_test

#include <gtest/gtest.h>

#include <string>

#include "app/shell.hpp"

namespace tandrel::app {
namespace {

const std::string kPage = [] {
    // "<p>" compressed by Brotli at quality 0 (a literal metablock).
    return std::string("\x0b\x01\x80\x3c\x70\x3e\x03", 7);
}();
const core::EmbeddedFile kTable[] = {{"/index.html", kPage}};

ShellConfig config_for(const std::string& origin) {
    auto c = assemble_config(core::Settings{origin, ""}, kTable, {}, false);
    EXPECT_TRUE(c) << (c ? "" : c.error());
    return c ? *c : ShellConfig{};
}

TEST(ShellConfig, OpensOnlyTheExactRechargeAddress) {
    ShellConfig c = config_for("https://relay.example");
    struct Case {
        const char* url;
        bool permitted;
    } cases[] = {
        {"https://relay.example/purchase", true},
        {"https://relay.example/purchase?ref=x", false},
        {"https://relay.example/purchase#top", false},
        {"https://relay.example/purchase/", false},
        {"https://relay.example", false},
        {"https://relay.example/", false},
        {"http://relay.example/purchase", false},
        {"HTTPS://relay.example/purchase", false},
        {"", false},
    };
    for (const auto& k : cases) EXPECT_EQ(open_permitted(c, k.url), k.permitted) << k.url;
}

TEST(ShellConfig, RefusesAnOriginThatIsNotABareHttpsOrigin) {
    for (const char* bad : {"http://relay.example", "https://relay.example/", "https://relay.example/api", "https://",
                            "relay.example"}) {
        auto c = assemble_config(core::Settings{bad, ""}, kTable, {}, false);
        EXPECT_FALSE(c) << bad;
    }
}

TEST(ShellConfig, RefusesATableWithoutAReadablePageOrABadIcon) {
    const core::EmbeddedFile corrupt[] = {{"/index.html", "garbage"}};
    EXPECT_FALSE(assemble_config(core::Settings{"https://r.example", ""}, corrupt, {}, false));
    EXPECT_FALSE(assemble_config(core::Settings{"https://r.example", ""}, kTable, std::string(100, '\0'), false));
    EXPECT_TRUE(assemble_config(core::Settings{"https://r.example", ""}, kTable, std::string(4096, '\0'), false));
}

}  // namespace
}  // namespace tandrel::app

/*
 * Checks how shell settings are assembled or refused, how the window size follows text scale and
 * screen, and how a WebKit variable is set when an NVIDIA driver is found. The window tests run
 * scaled_for_text alone or followed by fitted_to_area. The driver tests share a fixture that
 * builds a temporary system tree and edits the process environment, which it restores afterwards.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "app/shell_config.hpp"

namespace tandrel::app {
namespace {

// Has to stand above kTable: both are initialised in the order they are written, and the table
// entry reads this string.
const std::string kPage = [] {
    // "<p>" compressed by Brotli at quality 0 (a literal metablock).
    return std::string("\x0b\x01\x80\x3c\x70\x3e\x03", 7);
}();
const core::EmbeddedFile kTable[] = {{"/index.html", kPage}};

// A failure here is non-fatal and yields a default ShellConfig, so the calling test runs on;
// ASSERT_TRUE cannot be used in a function that returns a value.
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
    // The whole text must match, without URL normalising: a query, a fragment, a trailing slash or
    // an upper-case scheme is enough for a refusal.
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
    // This icon and the next hold only zero bytes and differ in length alone, so size decides: 100
    // bytes are refused, 4096 accepted.
    EXPECT_FALSE(assemble_config(core::Settings{"https://r.example", ""}, kTable, std::string(100, '\0'), false));
    EXPECT_TRUE(assemble_config(core::Settings{"https://r.example", ""}, kTable, std::string(4096, '\0'), false));
}

TEST(ShellConfig, TheWindowGrowsWithTheTextScaleAndNothingElseChanges) {
    const WindowConfig given;
    struct Case {
        double scale;
        int width, height, min_width, min_height;
    } cases[] = {
        {1.0, 480, 820, 420, 560},  {1.25, 600, 1025, 525, 700}, {1.5, 720, 1230, 630, 840},
        {1.1, 528, 902, 462, 616},  // rounded up: the page never has less than its own width
        {0.8, 480, 820, 420, 560},  // smaller text leaves the sizes as given
        {0.0, 480, 820, 420, 560},  {-1.0, 480, 820, 420, 560},
    };
    for (const auto& k : cases) {
        // At 1.25 the default 480x820 becomes 600x1025 and the minimum 420x560 becomes 525x700.
        // Zero and negative scales act like 1.0.
        WindowConfig w = scaled_for_text(given, k.scale);
        EXPECT_EQ((std::array{w.width, w.height, w.min_width, w.min_height}),
                  (std::array{k.width, k.height, k.min_width, k.min_height}))
            << k.scale;
        EXPECT_EQ(w.title, given.title);
        EXPECT_EQ(w.start_path, given.start_path);
    }
}

TEST(ShellConfig, TheWindowNeverOutgrowsTheWorkAreaMenuBarIncluded) {
    struct Case {
        const char* what;
        double scale;
        int area_width, area_height, chrome;
        int width, height, min_width, min_height;
    } cases[] = {
        {"a laptop at scale 1", 1.0, 1366, 768, 26, 480, 742, 420, 560},
        {"a laptop at scale 1.5", 1.5, 1366, 768, 26, 720, 742, 630, 742},
        {"a desktop at scale 1.5", 1.5, 1920, 1080, 26, 720, 1054, 630, 840},
        {"a tall screen leaves the sizes", 1.25, 1600, 1400, 26, 600, 1025, 525, 700},
        {"a narrow screen caps the width too", 1.5, 600, 500, 26, 600, 474, 600, 474},
        {"no work area known", 1.5, 0, 0, 26, 720, 1230, 630, 840},
    };
    for (const auto& k : cases) {
        // At 1.5 on 1366x768 the height grows to 820 * 1.5 = 1230, but only 768 - 26 = 742 remain
        // beside the menu bar, so 742 is used. The minimum of 840 drops to 742 too, or it would
        // exceed the height itself. An area of 0x0 means unknown and caps nothing.
        WindowConfig w = fitted_to_area(scaled_for_text(WindowConfig{}, k.scale), k.area_width, k.area_height, k.chrome);
        EXPECT_EQ((std::array{w.width, w.height, w.min_width, w.min_height}),
                  (std::array{k.width, k.height, k.min_width, k.min_height}))
            << k.what;
    }
}

// A fake system tree: the files that show NVIDIA's proprietary driver, or none.
class GpuProbe : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/tandrel-gpu-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        const char* v = std::getenv(kVar);
        if (v) saved_ = v;
        unsetenv(kVar);
    }
    void TearDown() override {
        std::filesystem::remove_all(root_);
        // A saved empty string is restored as set but empty, while a variable that was absent is
        // removed again.
        saved_ ? setenv(kVar, saved_->c_str(), 1) : unsetenv(kVar);
    }
    // The path must be relative: an absolute one would replace root_ when joined and land in the
    // real system tree.
    void add(const std::string& path, bool dir) {
        std::filesystem::create_directories(root_ / std::filesystem::path(path).parent_path());
        if (dir) std::filesystem::create_directory(root_ / path);
        else std::ofstream(root_ / path) << "NVRM version: NVIDIA UNIX x86_64 Kernel Module  535.54.03\n";
    }
    static std::optional<std::string> value() {
        const char* v = std::getenv(kVar);
        return v ? std::optional<std::string>(v) : std::nullopt;
    }
    static constexpr const char* kVar = "WEBKIT_DISABLE_DMABUF_RENDERER";
    std::filesystem::path root_;
    std::optional<std::string> saved_;
};

TEST_F(GpuProbe, NvidiaDriverSwitchesOffTheDmabufRenderer) {
    for (auto [path, dir] : {std::pair{"proc/driver/nvidia/version", false}, std::pair{"sys/module/nvidia", true}}) {
        // Each marker has to be enough alone, so the previous round's file must go; so must the
        // variable, since a value already set is kept.
        std::filesystem::remove_all(root_ / "proc");
        std::filesystem::remove_all(root_ / "sys");
        unsetenv(kVar);
        add(path, dir);
        EXPECT_TRUE(nvidia_driver_loaded(root_)) << path;
        avoid_known_bad_renderers(root_);
        EXPECT_EQ(value(), "1") << path;
    }
}

TEST_F(GpuProbe, OtherDriversLeaveTheVariableUnset) {
    add("sys/module/nouveau", true);
    add("sys/module/amdgpu", true);
    add("proc/driver/other", true);
    EXPECT_FALSE(nvidia_driver_loaded(root_));
    avoid_known_bad_renderers(root_);
    EXPECT_EQ(value(), std::nullopt);
}

TEST_F(GpuProbe, AValueTheUserSetAlwaysWins) {
    add("proc/driver/nvidia/version", false);
    for (const char* chosen : {"0", "1", ""}) {
        // With the driver present an unset variable would become 1, so 0 and the empty string show
        // that being set is what counts.
        setenv(kVar, chosen, 1);
        avoid_known_bad_renderers(root_);
        EXPECT_EQ(value(), chosen);
    }
}

}  // namespace
}  // namespace tandrel::app

#pragma once
// The fixed configuration handed to the desktop shell.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/embedded.hpp"
#include "core/message.hpp"
#include "core/settings.hpp"

namespace tandrel::app {

struct Identity {
    std::string_view product_name = "Nurelo";
    std::string_view version = NURELO_VERSION;  // CMake's project version
    std::string_view identifier = NURELO_APP_ID;  // ".Devel" in developer builds
};

struct WindowConfig {
    std::string_view title = "Nurelo";
    std::string_view start_path = "/index.html";
    int width = 480, height = 820;
    int min_width = 420, min_height = 560;
};

struct ShellConfig {
    Identity identity;
    WindowConfig window;
    core::EmbeddedTable content;
    std::string_view window_icon_rgba;  // 32 x 32 RGBA, or empty
    std::string service_site_url;       // the relay origin, handed to the page
    std::string permitted_open_url;     // the one address the page may open
    bool automation = false;            // developer builds only
};

inline constexpr int kWindowIconSide = 32;

// The window's sizes for a desktop text scale (GNOME's text-scaling-factor,
// GDK_DPI_SCALE): the web view zooms the page by that factor, so the sizes,
// which are CSS pixels at scale 1, grow with it (rounded up, so the page
// always has at least its own width). A scale of 1 or below, or none that
// makes sense, leaves them as given.
WindowConfig scaled_for_text(const WindowConfig& window, double text_scale);

// The web view's sizes on a work area of AREA_WIDTH x AREA_HEIGHT, where
// the window adds CHROME_HEIGHT (the menu bar) above the view: neither the
// size at start nor the minimum outgrows the area, whatever the text scale;
// the page scrolls inside. An area not known (0 or less) changes nothing.
WindowConfig fitted_to_area(const WindowConfig& window, int area_width, int area_height, int chrome_height);

// Known-bad GPU paths, before the web view starts: with NVIDIA's proprietary
// driver loaded (ROOT/proc/driver/nvidia/version or ROOT/sys/module/nvidia),
// WebKit's DMA-BUF renderer paints a blank window, so it is switched off
// (WEBKIT_DISABLE_DMABUF_RENDERER=1) unless the variable is already set: a
// value the user chose always wins. ROOT is "/" on a real system.
bool nvidia_driver_loaded(const std::filesystem::path& root);
void avoid_known_bad_renderers(const std::filesystem::path& root);

// Checks and assembles the configuration; fails on a broken build input
// (an origin that is not a bare https origin, a missing page, a bad icon).
core::Result<ShellConfig> assemble_config(const core::Settings& settings, core::EmbeddedTable content, std::string_view icon_rgba,
                                    bool automation);

}  // namespace tandrel::app

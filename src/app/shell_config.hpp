#pragma once
// The fixed configuration handed to the desktop shell.
#include <string>
#include <string_view>

#include "core/embedded.hpp"
#include "core/message.hpp"
#include "core/settings.hpp"

namespace tandrel::app {

struct Identity {
    std::string_view product_name = "Nurelo";
    std::string_view version = NURELO_VERSION;  // CMake's project version
    std::string_view identifier = "com.nurelo.tandrel";
};

struct WindowConfig {
    std::string_view label = "main";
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

// Checks and assembles the configuration; fails on a broken build input
// (an origin that is not a bare https origin, a missing page, a bad icon).
core::Result<ShellConfig> assemble_config(const core::Settings& settings, core::EmbeddedTable content, std::string_view icon_rgba,
                                    bool automation);

}  // namespace tandrel::app

/*
 * Checks the build's inputs and assembles the shell's configuration from them, and adapts window
 * sizes and the renderer to the machine. The first failed check returns its message before
 * anything is filled in. The sizing functions return changed copies; only the renderer step alters
 * the process, through its environment.
 */
#include "app/shell_config.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include "app/content.hpp"

namespace tandrel::app {

namespace {

bool bare_https_origin(std::string_view origin) {
    constexpr std::string_view scheme = "https://";
    if (!origin.starts_with(scheme)) return false;
    std::string_view host = origin.substr(scheme.size());
    // A port passes, but even a lone trailing slash is refused.
    return !host.empty() && host.find_first_of("/?#") == std::string_view::npos;
}

}  // namespace

core::Result<ShellConfig> assemble_config(const core::Settings& settings, core::EmbeddedTable content, std::string_view icon_rgba,
                                    bool automation) {
    if (!bare_https_origin(settings.relay_origin)) return core::err("relay origin is not an https origin: " + settings.relay_origin);
    if (!lookup(content, "/index.html")) return core::err("embedded content has no readable /index.html");
    if (!icon_rgba.empty() && icon_rgba.size() != kWindowIconSide * kWindowIconSide * 4)
        return core::err("window icon is not 32x32 RGBA");
    ShellConfig config;
    config.content = content;
    // Only a view is kept, so the icon's bytes must outlive the configuration.
    config.window_icon_rgba = icon_rgba;
    config.service_site_url = settings.relay_origin;
    config.permitted_open_url = settings.recharge_url();
    config.automation = automation;
    return config;
}

WindowConfig scaled_for_text(const WindowConfig& window, double text_scale) {
    // Negated so that NaN also leaves the sizes alone; above 8 is ignored, not clamped.
    if (!(text_scale > 1.0) || text_scale > 8.0) return window;
    // Without the small subtraction, 420 * 1.1 lands just above 462 and would round up to 463.
    auto grow = [text_scale](int css) { return static_cast<int>(std::ceil(css * text_scale - 1e-9)); };
    WindowConfig w = window;
    w.width = grow(window.width);
    w.height = grow(window.height);
    w.min_width = grow(window.min_width);
    w.min_height = grow(window.min_height);
    return w;
}

WindowConfig fitted_to_area(const WindowConfig& window, int area_width, int area_height, int chrome_height) {
    if (area_width <= 0 || area_height <= 0) return window;
    // At least 1 is left when the chrome fills the area. Area height 600 with chrome 30 cuts 820
    // to 570.
    const int room_width = area_width, room_height = std::max(1, area_height - std::max(0, chrome_height));
    WindowConfig w = window;
    w.width = std::min(w.width, room_width);
    w.height = std::min(w.height, room_height);
    w.min_width = std::min(w.min_width, room_width);
    w.min_height = std::min(w.min_height, room_height);
    return w;
}

bool nvidia_driver_loaded(const std::filesystem::path& root) {
    std::error_code e;
    // With the error code, a failed lookup counts as absent instead of throwing.
    return std::filesystem::exists(root / "proc/driver/nvidia/version", e) ||
           std::filesystem::exists(root / "sys/module/nvidia", e);
}

void avoid_known_bad_renderers(const std::filesystem::path& root) {
    constexpr const char* kDmabuf = "WEBKIT_DISABLE_DMABUF_RENDERER";
    // A variable set to an empty string still counts as set.
    if (std::getenv(kDmabuf) == nullptr && nvidia_driver_loaded(root)) setenv(kDmabuf, "1", 0);
}

}  // namespace tandrel::app

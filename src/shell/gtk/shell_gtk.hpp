#pragma once
// The Linux desktop shell, built on the bridge every shell shares.
#include "app/dispatcher.hpp"
#include "app/refresh.hpp"
#include "app/shell_config.hpp"
#include "core/message.hpp"

namespace tandrel::shell::gtk {

// Runs the window until the application quits; an error is the shell's own.
// The refresher is started with the window's hooks (the status item, the
// notifications). With `background`, the window stays hidden where the panel
// shows the status item.
core::Result<void> run_shell(const app::ShellConfig& config, app::Dispatcher& dispatcher, app::Refresher& refresher,
                             bool background);

}  // namespace tandrel::shell::gtk

#pragma once
// The Linux desktop shell, built on the bridge every shell shares.
#include "app/dispatcher.hpp"
#include "app/shell_config.hpp"
#include "core/message.hpp"

namespace tandrel::shell::gtk {

// Runs the window until the application quits; an error is the shell's own.
core::Result<void> run_shell(const app::ShellConfig& config, app::Dispatcher& dispatcher);

}  // namespace tandrel::shell::gtk

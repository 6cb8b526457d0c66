#pragma once
// The desktop shell: one per operating system, each built on the bridge.
#include "app/bridge.hpp"
#include "app/dispatcher.hpp"
#include "app/shell_config.hpp"
#include "core/message.hpp"

namespace tandrel::app {

// Runs the window until the application quits; an error is the shell's own.
core::Result<void> run_shell(const ShellConfig& config, Dispatcher& dispatcher);

}  // namespace tandrel::app

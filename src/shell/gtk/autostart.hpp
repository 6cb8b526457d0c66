#pragma once
// 登录时启动: the desktop's autostart entry of the program, written only when
// the user asks for it and removed when they untick it. Nothing else is ever
// written into the autostart folder.
#include <string>
#include <string_view>

#include "core/message.hpp"

namespace tandrel::shell::gtk {

// $XDG_CONFIG_HOME/autostart/<app id>.desktop
std::string autostart_path(std::string_view app_id);
// Whether the entry is there.
bool autostart_on(std::string_view app_id);

// How this build starts itself at login: "nurelo --background"; a developer
// build runs its own program, by its path, written as an Exec line quotes it.
std::string autostart_exec();
// The installed desktop entry with its Exec line replaced by `exec`.
std::string autostart_entry(std::string_view installed_entry, std::string_view exec);

// Writes `entry` (on) or removes the file (off); the message says which
// folder or file could not be changed.
core::Result<void> set_autostart(std::string_view app_id, bool on, std::string_view entry);

}  // namespace tandrel::shell::gtk

#pragma once
// The turn at restarting the desktop app among this user's programs: an
// flock on restart.lock, with restart.state beside it (what the last turn
// noted, replaced whole by a rename so that it is read whole without the
// lock).
//
// They live in $XDG_RUNTIME_DIR/nurelo. What the turn keeps apart is the
// user's own processes (a restart ends every process of the user's that runs
// the app), so its scope is the user and this boot, which is exactly that
// folder's: private to the user, on tmpfs, the same whatever HOME,
// XDG_CONFIG_HOME or the Codex folder a program was started with, and never
// on a disk that could keep a restart waiting. The Codex folder's lock
// guards its files for milliseconds; a restart takes seconds. Without a
// usable runtime folder (su, some containers) the user's cache folder
// serves, as GLib falls back.
#include <memory>
#include <optional>
#include <string>

#include "core/os/workspace.hpp"

namespace tandrel::backend::linux_ {

// The folder of the turn for this user; nullopt when there is none to use.
std::optional<std::string> restart_turn_folder();

// The turn when nobody holds it, nullptr while somebody does; one that keeps
// nobody out when the folder or its lock cannot be had.
std::unique_ptr<core::os::RestartTurn> try_restart_turn();

core::os::RestartRecord restart_record();

}  // namespace tandrel::backend::linux_

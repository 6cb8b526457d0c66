#pragma once
// The running client, as process families: one per main instance.
//
// A main instance is a process of our real user that runs the app's file:
// its executable has the program's device and inode (read from
// /proc/PID/exe together with the start time the signals check). One that
// runs the program's path marked " (deleted)" (the file was replaced or
// removed in place while it ran) in our own mount namespace is the app only
// on more evidence than that path: a child of it is a --type= helper of the
// same file or runs from the app's own folder, or it was forked from such an
// instance. A process in another mount namespace that runs another file at
// the same path, a lone process at the path of a replaced file, or one whose
// executable cannot be read, is not the app. Whether the desktop
// started it through the launcher (GIO's launch mark) or the user did from
// a terminal makes no difference: the launcher execs the program.
// A main instance's parent is not one as well (that is a fork, one of its
// helpers: Electron's --type= helpers run the same file).
// Its helpers are its descendants of our user that are such forks or run a
// file from the app's own folder (its bundled resources/codex app-server).
// A folder that holds other programs (/usr/bin, ~/.local/bin, any folder on
// PATH) is never that folder. Nothing else is listed: not a process that
// left the family (a crash handler reparented to the session's manager),
// not the user's own runs of the same files; paths are raw bytes.
#include <vector>

#include "backend/linux/desktop_entry.hpp"

namespace tandrel::backend::linux_ {

// Main instances first within each family, in /proc order; every member
// reports the client's path as its own, a main instance the client's
// identifier.
std::vector<core::os::Instance> families(const LinuxInstalledApp& client);

// The process runs the app's program by the rules above: a main instance or
// one of its forks.
bool runs_program(pid_t pid, const LinuxInstalledApp& client);

}  // namespace tandrel::backend::linux_

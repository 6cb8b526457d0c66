#pragma once
// The running client, as process families: one per main instance.
//
// A main instance is a process of our real user that runs the client:
//   - for a program entry, its executable is the entry's program, also once
//     that file was replaced or removed in place ("PATH (deleted)");
//   - for an interpreter entry, it runs the interpreter on the entry's
//     target as its command line names it, by an absolute name (a relative
//     one was resolved in a start folder /proc does not keep, and where the
//     process is now proves nothing);
//   - or GIO launched it from the client's own entry (as we and GIO-based
//     desktops do), a mark it keeps through a wrapper script's exec;
// and whose parent is not one as well (that is a fork, one of its helpers,
// as is a child that runs what its parent runs with the same command line).
// Its helpers are its descendants of our user that are such forks or run a
// file from the instance's own folder: the folder of the program or target,
// or, for a wrapper script that exec'd the real program, that program's
// folder. A folder that holds other programs (/usr/bin, ~/.local/bin, any
// folder on PATH, the folder of a wrapper) is never that folder. Nothing
// else is listed; paths are raw bytes.
#include <vector>

#include "backend/linux/desktop_entry.hpp"

namespace tandrel::backend::linux_ {

// Main instances first within each family, in /proc order; every member
// reports the client's path as its own, a main instance the client's
// identifier.
std::vector<core::os::Instance> families(const LinuxInstalledApp& client);

}  // namespace tandrel::backend::linux_

#pragma once
// Finding the client's desktop entry and what it runs on this disk.
//
// The application is the desktop entry `<bundle id>.desktop` in the XDG data
// directories (the first directory that has it wins; Hidden or a failing
// TryExec means not installed). Its Exec line is read by exec_line.hpp; the
// program it names is found on PATH if bare, symbolic links resolved, and a
// `#!` script is read again as its interpreter running it (once: a script
// whose interpreter is a script is refused). The application's path is the
// canonical folder that holds the program, or the interpreter's target. It
// is complete when the program is a regular, executable file (and the target
// a regular file or a folder); a missing one in an existing folder is
// incomplete, a missing folder is unavailable, an unusable Exec line has no
// path, and a line the reader refuses is unmatchable. A script in a folder
// of other programs (xvfb-run in /usr/bin) that is given operands is a
// runner, and refused too.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "backend/linux/exec_line.hpp"
#include "core/os/workspace.hpp"

namespace tandrel::backend::linux_ {

// The installed client as this backend found it, kept for the rest of the
// command; its `path` is the application path above.
struct LinuxInstalledApp final : core::os::InstalledApp {
    std::string bundle_id;                // what it was found by
    std::string entry;                    // the desktop entry file
    std::string program;                  // canonical program a main instance runs
    const Interpreter* interp = nullptr;  // set when `program` runs `target`
    std::string target;                   // canonical target of the interpreter
    // Where the client's own helpers run from: the folder of the program or
    // target, empty when that folder holds other programs.
    std::string own_folder;
    std::vector<std::string> program_folders;  // canonical folders of other programs
};

std::expected<LinuxInstalledApp, core::os::LookupFailure> locate(std::string_view bundle_id);

// A canonical folder that holds other programs.
bool holds_other_programs(const LinuxInstalledApp& client, const std::string& folder);

std::string parent_of(const std::string& path);
std::optional<std::string> canonical(const std::string& path);

}  // namespace tandrel::backend::linux_

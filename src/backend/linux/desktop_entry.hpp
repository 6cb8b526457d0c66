#pragma once
// Finding the Codex desktop app's entry and what it runs on this disk.
//
// The app is looked up as the entries that real packages install, in this
// order: chatgpt.desktop (the vendor's package), codex-desktop.desktop (the
// community build) and com.openai.codex.desktop (the bundle id's own form),
// each in the XDG data directories, most important first. An entry is the
// app only on positive evidence from the package's own files: the program
// its launcher chain finally runs sits beside resources/app.asar and an
// executable resources/codex. Anything else (a browser's web app or shortcut
// under the same name, any other program, an entry that is broken, dangling
// or loops) is not the app, and the lookup goes on with the same name in the
// next data directory, as if that entry were not there, then with the next
// name. A failing TryExec means not there; a Hidden entry deletes the name
// below it, as on the desktop.
//
// The chain: the Exec line is read by exec_line.hpp (env, nohup, setsid
// and nice looked through), its program found on PATH if bare, symbolic
// links resolved; a shell script whose every `exec` runs one program (named
// outright, or by its name beside the script) is followed to that program,
// up to eight steps. The app's path is the canonical folder of the program.
//
// What the chain does not follow (a launcher such as flatpak, sudo or
// timeout, env -S, inline code, an interpreter's script, a program handed
// something to run such as xvfb-run or time) is searched for the app: the
// entry is refused before anything changes, because its processes cannot be
// told apart, when a word of it names the app's program, launcher or files,
// or when the Flatpak or snap it runs holds the app's package in its
// installed files; otherwise it is not the app. An app whose program is
// missing or not a regular, executable file beside its evidence is
// incomplete.
#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/linux/exec_line.hpp"
#include "core/os/workspace.hpp"

namespace tandrel::backend::linux_ {

// The installed app as this backend found it, kept for the rest of the
// command; its `path` is the program's canonical folder.
struct LinuxInstalledApp final : core::os::InstalledApp {
    std::string bundle_id;  // what it was looked up by
    std::string entry;      // the desktop entry file
    std::string program;    // canonical program a main instance runs
    dev_t program_dev = 0;  // and that file's identity on this disk
    ino_t program_ino = 0;
    // Where the app's own helpers run from: the program's folder, empty when
    // that folder holds other programs.
    std::string own_folder;
    std::vector<std::string> program_folders;  // canonical folders of other programs
};

// The desktop entries the app with `bundle_id` may be installed as, in the
// order they are looked up.
std::vector<std::string> entry_names(std::string_view bundle_id);

std::expected<LinuxInstalledApp, core::os::LookupFailure> locate(std::string_view bundle_id);

// What a launcher script runs: the one program that every `exec` line of
// `script` names, absolute, or by its bare name beside the script (in
// `folder`, the script's canonical folder); nullopt when there is not
// exactly one.
std::optional<std::string> exec_target(std::string_view script, const std::string& folder);

// The folder holds what the Codex desktop app's package puts beside its
// program: resources/app.asar and an executable resources/codex.
bool has_app_evidence(const std::string& folder);

// A canonical folder that holds other programs.
bool holds_other_programs(const LinuxInstalledApp& client, const std::string& folder);

std::string parent_of(const std::string& path);
std::optional<std::string> canonical(const std::string& path);

}  // namespace tandrel::backend::linux_

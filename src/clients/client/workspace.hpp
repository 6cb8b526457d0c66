#pragma once
// The desktop facilities that client control needs: finding an installed
// application, listing and signalling its processes, launching it, and the
// clock it waits by. One implementation per operating system; the waiting,
// matching and messages live once in platform.cpp.
//
// Linux rules (workspace_linux.cpp):
// - An application is the desktop entry `<bundle id>.desktop` in the XDG data
//   directories (the first directory that has it wins; Hidden or a failing
//   TryExec means not installed). Its path is the canonical folder that holds
//   the entry's program (the Exec program, found on PATH if bare, symbolic
//   links resolved). It is complete when that program is a regular,
//   executable file; a missing program in an existing folder is incomplete,
//   a missing folder is unavailable, an unusable Exec line has no path.
// - A running application is a process from /proc; its bundle path is its
//   executable (/proc/PID/exe), so helpers are the processes whose executable
//   lies in the client folder. The one whose executable is the entry's
//   program carries the bundle id. In a folder shared by many programs (one on
//   PATH, /usr/bin and the like) only that one belongs to the client.
// - terminate / force_terminate are SIGTERM / SIGKILL; a process is
//   terminated when it is gone or a zombie.
// - Opening launches the desktop entry through GIO, detached in a session of
//   its own. The opener fails when GIO cannot start the program or the program
//   exits unsuccessfully within its first second; it is not run when no
//   process can be created.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tandrel::client::platform {

// One running application, as the system reports it. An object stays bound to
// the process it was listed for, even after that process has gone.
class RunningApplication {
public:
    virtual ~RunningApplication() = default;
    // The path of its bundle as reported (not yet canonical), raw bytes;
    // nullopt when it has none.
    virtual std::optional<std::string> bundle_path() const = 0;
    // Its bundle identifier; empty when it has none.
    virtual std::string bundle_identifier() const = 0;
    virtual std::int64_t process_identifier() const = 0;
    virtual bool is_terminated() = 0;
    // Asks it to quit.
    virtual void terminate() = 0;
    // Ends it without asking.
    virtual void force_terminate() = 0;
};

using Instance = std::shared_ptr<RunningApplication>;

// Why an installed application could not be located, in the order the checks run.
enum class LookupFailure {
    not_registered,  // no application is registered for the identifier
    no_path,         // it is registered, but not with a file path
    unavailable,     // its path cannot be canonicalised (e.g. a dangling link)
    incomplete,      // the canonical location lacks what makes it runnable
};

// The outcome of asking the system to open an application (`open -a` on macOS).
enum class OpenOutcome {
    opened,  // the opener reported success
    not_run, // the opener itself could not be started or waited for
    failed,  // the opener reported failure
};

class Workspace {
public:
    virtual ~Workspace() = default;

    // The canonical path (symbolic links resolved, raw bytes) of the installed
    // application with this identifier.
    virtual std::expected<std::string, LookupFailure> application_path(std::string_view bundle_id) = 0;

    // The folder of an application path inside which its nested helpers live:
    // "Contents" for a macOS bundle; empty on Linux, where helpers sit in the
    // application's own folder.
    virtual std::string_view helper_folder() const = 0;

    // Every running application, in the system's order.
    virtual std::vector<Instance> running_applications() = 0;

    // Asks the system to open the application at this path and waits for the
    // opener's answer (not for the application to be up).
    virtual OpenOutcome open_application(const std::string& application_path) = 0;

    // The clock the waits are measured with; tests replace both.
    virtual std::chrono::steady_clock::time_point now() { return std::chrono::steady_clock::now(); }
    virtual void sleep_for(std::chrono::milliseconds interval) { std::this_thread::sleep_for(interval); }
};

std::unique_ptr<Workspace> make_system_workspace();

}  // namespace tandrel::client::platform

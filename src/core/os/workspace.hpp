#pragma once
// The desktop facilities that client control needs: finding an installed
// application, listing and signalling its processes, launching it, and the
// clock it waits by. One implementation per operating system, in its backend
// (src/backend/<os>), which also documents that system's rules; the waiting,
// matching and messages live once in clients/platform/platform.cpp.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/text.hpp"

namespace tandrel::core::os {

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
    unmatchable,     // it is started in a way whose processes cannot be told apart
};

// An installed application, as the workspace found it. A backend answers its
// own subclass, which adds whatever it needs to recognise the application's
// processes and to start it, so that one lookup serves a whole command.
struct InstalledApp {
    InstalledApp() = default;
    explicit InstalledApp(std::string canonical_path) : path(std::move(canonical_path)) {}
    virtual ~InstalledApp() = default;

    // Canonical (symbolic links resolved), raw bytes: what its processes'
    // paths are compared with.
    std::string path;

    // The path as text, invalid UTF-8 replaced by U+FFFD: for showing, never
    // for comparing.
    std::string text() const { return core::text::repair_utf8(path); }
};

// The messages that name the operating system or its facilities; the rest of
// client control words its messages the same everywhere.
struct Wording {
    std::string_view not_installed;   // no application is registered
    std::string_view no_path;         // registered without a usable path
    std::string_view cannot_open;     // the opener cannot be run
    std::string_view open_failed;     // the opener reports failure
};

// The outcome of asking the system to open an application (`open -a` on macOS).
enum class OpenOutcome {
    opened,  // the opener reported success
    not_run, // the opener itself could not be started or waited for
    failed,  // the opener reported failure
};

// What this user's programs have noted about their restarts of the
// application, kept beside their turn: how many starts they have asked for,
// and the main application the last of those starts brought up (0 when it
// was not seen).
struct RestartRecord {
    std::uint64_t starts = 0;
    std::int64_t started = 0;
};

// One program's turn at restarting the application; given up when the
// object goes.
class RestartTurn {
public:
    virtual ~RestartTurn() = default;
    // Leaves `record` for the turns that come after this one.
    virtual void note(const RestartRecord& record) = 0;
};

class Workspace {
public:
    virtual ~Workspace() = default;

    // The installed application with this identifier.
    virtual std::expected<std::shared_ptr<const InstalledApp>, LookupFailure> installed_app(
        std::string_view bundle_id) = 0;

    // The folder of an application path inside which its nested helpers live:
    // "Contents" for a macOS bundle; empty on Linux, where helpers sit in the
    // application's own folder.
    virtual std::string_view helper_folder() const = 0;

    // The running applications that may belong to `app`, in the system's
    // order (macOS: every one; Linux: only its families).
    virtual std::vector<Instance> running_applications(const InstalledApp& app) = 0;

    // Asks the system to open the application and waits for the opener's
    // answer (not for the application to be up).
    virtual OpenOutcome open_application(const InstalledApp& app) = 0;

    // Whether the Codex files may be written with no desktop app installed:
    // on macOS the desktop app is the product and must be there; on Linux
    // most people run the command-line tool alone, which reads the same files.
    virtual bool app_required() const { return true; }

    // The application's single-instance lock names a live owner, so a start
    // now would hand over to it instead of running anew.
    virtual bool instance_lock_held(const InstalledApp&) { return false; }

    // The turn at restarting the application among this user's programs,
    // when none of them holds it now; nullptr while one does. Where no turn
    // can be kept, one that keeps nobody out.
    virtual std::unique_ptr<RestartTurn> try_restart_turn();
    // The record as the last turn left it; none yet reads as zeros.
    virtual RestartRecord restart_record() { return {}; }

    // The messages, in the words of this system.
    virtual const Wording& wording() const = 0;

    // The clock the waits are measured with; tests replace both.
    virtual std::chrono::steady_clock::time_point now() { return std::chrono::steady_clock::now(); }
    virtual void sleep_for(std::chrono::milliseconds interval) { std::this_thread::sleep_for(interval); }
};

// A turn that keeps nobody out and notes nothing: for a system whose
// restarts need no turns, and for one where no turn can be kept.
struct OpenTurn final : RestartTurn {
    void note(const RestartRecord&) override {}
};

inline std::unique_ptr<RestartTurn> Workspace::try_restart_turn() { return std::make_unique<OpenTurn>(); }

// The workspace of this system, defined by the backend the build chose.
std::unique_ptr<Workspace> make_system_workspace();

}  // namespace tandrel::core::os

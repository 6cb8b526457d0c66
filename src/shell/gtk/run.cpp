#include "shell/gtk/run.hpp"

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>

#include "app/dispatcher.hpp"
#include "app/refresh.hpp"
#include "app/shell_config.hpp"
#include "app/stdio.hpp"
#include "clients/codex.hpp"
#include "core/app_state.hpp"
#include "core/os/keychain.hpp"
#include "core/os/workspace.hpp"
#include "core/runtime.hpp"
#include "core/settings.hpp"
#include "shell/gtk/shell_gtk.hpp"

namespace tandrel::core::embedded {
EmbeddedTable window_icon();  // data/icons/32x32.rgba, raw
}

namespace tandrel::shell::gtk {

namespace {

[[noreturn]] void fatal(std::string_view message) {
    std::cerr << message << std::endl;
    std::exit(101);
}

struct Options {
    bool stdio = false;
    bool events = false;
    bool background = false;
    bool automation = false;
};

constexpr std::string_view kUsage =
    "Usage: nurelo [OPTION]\n"
    "Sign in to the Nurelo relay service and point Codex and Claude Code at it.\n"
    "\n"
    "Without options, opens the window.\n"
    "\n"
    "  --stdio        run headless: one JSON request per line on standard input,\n"
    "                 one JSON answer per line on standard output\n"
    "  --events       with --stdio: also write what the core reports unasked,\n"
    "                 one JSON line per event\n"
    "  --background   start in the panel's status area without the window (the\n"
    "                 window opens where the desktop has no status area)\n"
#if NURELO_DEV_OVERRIDES
    "  --automation   let WebDriver control the window (developer builds)\n"
#endif
    "  -h, --help     show this help and exit\n"
    "      --version  show the version and exit\n"
    "\n"
    "See nurelo(1) for the headless protocol, the files changed and the exit statuses.\n";

// Parsed before anything else starts, so that asking for help or making a
// typo never needs a display or the keyring.
std::variant<Options, int> parse_options(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--stdio") {
            o.stdio = true;
        } else if (arg == "--events") {
            o.events = true;
        } else if (arg == "--background") {
            o.background = true;
#if NURELO_DEV_OVERRIDES
        } else if (arg == "--automation") {
            o.automation = true;
#endif
        } else if (arg == "--help" || arg == "-h") {
            std::cout << kUsage << std::flush;
            return std::cout ? 0 : 1;  // a full disk or a closed pipe is no help shown
        } else if (arg == "--version") {
            std::cout << "Nurelo " NURELO_VERSION "\n" << std::flush;
            return std::cout ? 0 : 1;
        } else {
            std::string shown(arg);
            for (char& c : shown)
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
            std::cerr << "nurelo: " << (arg.starts_with('-') ? "unknown option '" : "unexpected argument '") << shown
                      << "'\n"
                      << "Try 'nurelo --help' for more information.\n";
            return 2;
        }
    }
    if (o.events && !o.stdio) {
        std::cerr << "nurelo: '--events' needs '--stdio'\n"
                  << "Try 'nurelo --help' for more information.\n";
        return 2;
    }
    if (o.background && o.stdio) {
        std::cerr << "nurelo: '--background' is for the window, not '--stdio'\n"
                  << "Try 'nurelo --help' for more information.\n";
        return 2;
    }
    return o;
}

struct Assembly {
    const core::Settings* settings;
    bool automation;
    std::optional<core::Result<app::ShellConfig>> result;
};

// The configuration is assembled on a thread of its own with a generous stack,
// and start-up waits for it.
core::Result<app::ShellConfig> assemble_on_big_stack(const core::Settings& settings, bool automation) {
    Assembly job{&settings, automation, std::nullopt};
    pthread_attr_t attr;
    pthread_t thread;
    if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, 8u << 20) != 0 ||
        pthread_create(
            &thread, &attr,
            [](void* p) -> void* {
                auto* job = static_cast<Assembly*>(p);
                auto icon = core::embedded::window_icon();
                job->result = app::assemble_config(*job->settings, core::embedded::page(),
                                                   icon.empty() ? std::string_view() : icon.front().bytes,
                                                   job->automation);
                return nullptr;
            },
            &job) != 0)
        fatal("unable to create thread with 8MiB stack");
    pthread_attr_destroy(&attr);
    pthread_join(thread, nullptr);
    return std::move(*job.result);
}

void on_broken_pipe(int) {}

// Before anything else runs. A reader that goes away is no reason to die by
// a signal: writes then fail, and the writer ends quietly. A handler rather
// than ignoring the signal, because a program we start gets the default back.
// Release builds keep their memory, with the password and tokens in it, out
// of core files and away from other processes of the same user; developer
// builds stay debuggable.
void guard_process() {
    struct sigaction action {};
    action.sa_handler = on_broken_pipe;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGPIPE, &action, nullptr);
#if !NURELO_DEV_OVERRIDES
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    // GnuTLS writes every TLS secret to the file this names, in this process
    // and in the web view's, which inherit the environment.
    unsetenv("SSLKEYLOGFILE");
#endif
#ifdef __GLIBC__
    // Large blocks (a relay's answer, its parsed texts) come from the system
    // and go back to it when freed. Left to itself, the allocator raises this
    // bound as large blocks are freed, and the next ones then stay behind in
    // the threads' heaps, freed but resident: a third more memory at peak.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
}

}  // namespace

int run(int argc, char** argv) {
    guard_process();
    const auto parsed = parse_options(argc, argv);
    if (const int* status = std::get_if<int>(&parsed)) return *status;
    const Options& options = std::get<Options>(parsed);
    const core::Settings settings = core::Settings::from_build();
    // A change of the Codex pair that a killed run cut short is put back first.
    clients::codex::finish_interrupted_change();

    core::Runtime runtime;
    core::AppState state;
    // Only the window can show the keyring's unlock prompt.
    auto keychain =
        core::os::make_system_keychain(options.stdio ? core::os::Interaction::never : core::os::Interaction::prompt);
    auto workspace = core::os::make_system_workspace();
    app::Dispatcher dispatcher(core::Services{settings, runtime, *keychain, *workspace}, state);
    // The refresh while signed in, for the window and for --stdio --events;
    // nobody asked for its keychain reads, so they never prompt.
    auto quiet_keychain = core::os::make_system_keychain(core::os::Interaction::never);
    app::Refresher refresher(core::Services{settings, runtime, *quiet_keychain, *workspace}, state,
                             dispatcher.events());
    if (!options.stdio || options.events) dispatcher.observe(&refresher);

    auto config = assemble_on_big_stack(settings, options.automation);
    if (!config) fatal("error: the generated configuration failed during creation: " + config.error());

    if (options.stdio) {
        // Buffered input: a long line is read in blocks, not byte by byte.
        std::ios_base::sync_with_stdio(false);
        if (!options.events) return app::serve_stdio(dispatcher, std::cin, std::cout) ? 0 : 1;
        refresher.start();
        // 1: the answers' reader went away before every answer was written.
        const int status = app::serve_stdio(dispatcher, std::cin, std::cout, true) ? 0 : 1;
        // A refresh under way is abandoned, as the window abandons it.
        std::cout.flush();
        std::_Exit(status);
    }
    if (auto ran = run_shell(*config, dispatcher, refresher, options.background); !ran)
        fatal("error while running Nurelo application: " + ran.error());
    // The application has quit: commands still running are abandoned rather
    // than waited for, as closing a window should be immediate.
    std::cout.flush();
    std::_Exit(0);
}

}  // namespace tandrel::shell::gtk

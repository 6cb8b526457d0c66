// Launching the located desktop entry and watching its first second.
#include "backend/linux/launch.hpp"

#include <fcntl.h>
#include <gio/gdesktopappinfo.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

namespace tandrel::backend::linux_ {

using core::os::OpenOutcome;

namespace {

using namespace std::chrono_literals;

// How long the launched program is watched for an early exit: a program that
// ends at once with a failure did not start, and that is the opener's
// unsuccessful exit status on this system.
constexpr auto kStartGrace = 1000ms;
constexpr auto kStartPoll = 20ms;

struct LaunchWatch {
    GPid pid = 0;
    bool spawned = false;
};

// Runs in the launched child before exec: a session of its own so it outlives
// us and our terminal, and the default signal state (the blocking pool's
// threads block every signal, which exec would otherwise pass on).
void child_setup(gpointer) {
    setsid();
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
}

void remember_pid(GDesktopAppInfo*, GPid pid, gpointer data) {
    auto* watch = static_cast<LaunchWatch*>(data);
    watch->pid = pid;
    watch->spawned = true;
}

// The launched program is our child: an early failing exit is the
// unsuccessful status; one still running after the grace time has started.
// Either way it is reaped, so it never lingers as our zombie.
OpenOutcome watch_start(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + kStartGrace;
    for (;;) {
        int status = 0;
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? OpenOutcome::opened : OpenOutcome::failed;
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return errno == ECHILD ? OpenOutcome::opened : OpenOutcome::not_run;
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(kStartPoll);
    }
    try {
        std::thread([pid] {
            while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
        // No thread to spare: it stays unreaped until we exit, but it runs.
    }
    return OpenOutcome::opened;
}

}  // namespace

OpenOutcome launch(const LinuxInstalledApp& client) {
    // The entry found for this command, not a fresh lookup.
    g_autoptr(GDesktopAppInfo) app = g_desktop_app_info_new_from_filename(client.entry.c_str());
    if (!app) return OpenOutcome::failed;

    // Nothing of ours leaks into the client: not our terminal, not our
    // standard output (which may be the headless protocol).
    const int null_in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int null_out = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_in < 0 || null_out < 0) {
        if (null_in >= 0) close(null_in);
        if (null_out >= 0) close(null_out);
        return OpenOutcome::not_run;
    }
    LaunchWatch watch;
    g_autoptr(GError) error = nullptr;
    // No launch context: no display and no startup notification needed.
    const gboolean launched = g_desktop_app_info_launch_uris_as_manager_with_fds(
        app, nullptr, nullptr, static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), child_setup,
        nullptr, remember_pid, &watch, null_in, null_out, null_out, &error);
    close(null_in);
    close(null_out);
    if (!launched) {
        const bool not_run = error && error->domain == G_SPAWN_ERROR &&
                             (error->code == G_SPAWN_ERROR_FORK || error->code == G_SPAWN_ERROR_NOMEM);
        return not_run ? OpenOutcome::not_run : OpenOutcome::failed;
    }
    if (!watch.spawned || watch.pid <= 0) return OpenOutcome::opened;  // started over D-Bus
    return watch_start(watch.pid);
}

}  // namespace tandrel::backend::linux_

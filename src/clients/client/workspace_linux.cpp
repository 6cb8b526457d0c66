// Linux workspace: applications are desktop entries in the XDG data
// directories, running applications are processes from /proc.
#include <dirent.h>
#include <fcntl.h>
#include <gio/gdesktopappinfo.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include "clients/client/platform.hpp"
#include "clients/client/workspace.hpp"

namespace tandrel::client::platform {

namespace {

using namespace std::chrono_literals;

// How long the launched program is watched for an early exit: a program that
// ends at once with a failure did not start, and that is the opener's
// unsuccessful exit status on this system.
constexpr auto kStartGrace = 1000ms;
constexpr auto kStartPoll = 20ms;

template <class T, void (*Free)(T*)>
struct GFree {
    void operator()(T* p) const { Free(p); }
};
using GCharPtr = std::unique_ptr<gchar, GFree<void, g_free>>;
using GStrv = std::unique_ptr<gchar*, GFree<gchar*, g_strfreev>>;
struct KeyFileFree {
    void operator()(GKeyFile* k) const { g_key_file_free(k); }
};
struct DirClose {
    void operator()(DIR* d) const { closedir(d); }
};
struct ObjectUnref {
    void operator()(void* o) const { g_object_unref(o); }
};

std::optional<std::string> canonical(const std::string& path) {
    std::unique_ptr<char, decltype(&std::free)> resolved(realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) return std::nullopt;
    return std::string(resolved.get());
}

std::string parent_of(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string env_or_empty(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

// XDG data directories, most important first. Read afresh on every call (GLib
// caches its own copy for the life of the process).
std::vector<std::string> data_dirs() {
    std::vector<std::string> dirs;
    std::string home_data = env_or_empty("XDG_DATA_HOME");
    if (home_data.empty() || home_data.front() != '/') {
        const std::string home = env_or_empty("HOME");
        home_data = home.empty() ? std::string(g_get_home_dir()) + "/.local/share" : home + "/.local/share";
    }
    dirs.push_back(home_data);
    std::string system = env_or_empty("XDG_DATA_DIRS");
    if (system.empty()) system = "/usr/local/share/:/usr/share/";
    std::stringstream list(system);
    for (std::string dir; std::getline(list, dir, ':');)
        if (!dir.empty() && dir.front() == '/') dirs.push_back(dir);
    return dirs;
}

// The desktop entry file for `bundle_id`: the first data directory that has one
// wins, as it masks the others.
std::optional<std::string> entry_file(std::string_view bundle_id) {
    for (const auto& dir : data_dirs()) {
        std::string file = dir + "/applications/" + std::string(bundle_id) + ".desktop";
        struct stat st {};
        if (stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return file;
    }
    return std::nullopt;
}

struct Located {
    std::string entry;       // the desktop entry file
    std::string executable;  // canonical path of its program
    std::string folder;      // the folder that holds it: the application path
};

// GIO hides an entry whose program is missing, so the entry is read here
// directly: that case is an incomplete installation, not a missing one.
std::expected<Located, LookupFailure> locate(std::string_view bundle_id) {
    auto file = entry_file(bundle_id);
    if (!file) return std::unexpected(LookupFailure::not_registered);

    std::unique_ptr<GKeyFile, KeyFileFree> keys(g_key_file_new());
    constexpr const char* group = G_KEY_FILE_DESKTOP_GROUP;
    if (!g_key_file_load_from_file(keys.get(), file->c_str(), G_KEY_FILE_NONE, nullptr))
        return std::unexpected(LookupFailure::not_registered);
    GCharPtr type(g_key_file_get_string(keys.get(), group, G_KEY_FILE_DESKTOP_KEY_TYPE, nullptr));
    if (!type || std::string_view(type.get()) != G_KEY_FILE_DESKTOP_TYPE_APPLICATION)
        return std::unexpected(LookupFailure::not_registered);
    if (g_key_file_get_boolean(keys.get(), group, G_KEY_FILE_DESKTOP_KEY_HIDDEN, nullptr))
        return std::unexpected(LookupFailure::not_registered);
    GCharPtr try_exec(g_key_file_get_string(keys.get(), group, G_KEY_FILE_DESKTOP_KEY_TRY_EXEC, nullptr));
    if (try_exec && *try_exec.get()) {
        GCharPtr found(g_find_program_in_path(try_exec.get()));
        if (!found) return std::unexpected(LookupFailure::not_registered);
    }

    GCharPtr exec(g_key_file_get_string(keys.get(), group, G_KEY_FILE_DESKTOP_KEY_EXEC, nullptr));
    if (!exec || !*exec.get()) return std::unexpected(LookupFailure::no_path);
    gchar** argv_raw = nullptr;
    if (!g_shell_parse_argv(exec.get(), nullptr, &argv_raw, nullptr)) return std::unexpected(LookupFailure::no_path);
    GStrv argv(argv_raw);
    std::string program = argv.get()[0];
    if (program.empty()) return std::unexpected(LookupFailure::no_path);
    if (program.find('/') == std::string::npos) {
        GCharPtr found(g_find_program_in_path(program.c_str()));
        if (!found) return std::unexpected(LookupFailure::no_path);
        program = found.get();
    }
    if (program.front() != '/') return std::unexpected(LookupFailure::no_path);

    auto executable = canonical(program);
    if (!executable) {
        // The program is missing (or a dangling link): incomplete if its folder
        // is there, otherwise the location itself is unusable.
        if (canonical(parent_of(program))) return std::unexpected(LookupFailure::incomplete);
        return std::unexpected(LookupFailure::unavailable);
    }
    struct stat st {};
    if (stat(executable->c_str(), &st) != 0 || !S_ISREG(st.st_mode) || access(executable->c_str(), X_OK) != 0)
        return std::unexpected(LookupFailure::incomplete);
    return Located{std::move(*file), *executable, parent_of(*executable)};
}

bool inside(const std::string& path, const std::string& folder) {
    if (folder == "/") return path.size() > 1 && path.front() == '/';
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

// A program installed straight into a folder that many programs share (the
// search path) has no helpers of its own there: counting every program in
// /usr/bin as a helper would stop unrelated processes.
bool shared_program_folder(const std::string& folder) {
    static constexpr std::string_view kSystem[] = {"/",        "/bin",           "/sbin",           "/usr",
                                                   "/usr/bin", "/usr/sbin",      "/usr/local/bin",  "/usr/local/sbin",
                                                   "/usr/games", "/usr/local/games", "/usr/lib",    "/usr/libexec",
                                                   "/lib",     "/opt",           "/usr/local",      "/usr/local/lib"};
    for (auto dir : kSystem)
        if (folder == dir) return true;
    std::stringstream path(env_or_empty("PATH"));
    for (std::string dir; std::getline(path, dir, ':');) {
        if (dir.empty() || dir.front() != '/') continue;
        if (auto c = canonical(dir); c && *c == folder) return true;
    }
    return false;
}

// State and start time (clock ticks since boot) from /proc/PID/stat.
struct ProcStat {
    char state = '?';
    unsigned long long start_time = 0;
};

std::optional<ProcStat> read_stat(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!in || !std::getline(in, line)) return std::nullopt;
    // The command name is in parentheses and may hold anything; fields
    // resume after the last ')'.
    const auto close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(line.substr(close + 1));
    ProcStat st;
    std::string field;
    rest >> st.state;
    // Fields 4..21, then starttime is field 22.
    for (int i = 4; i <= 21 && rest >> field; ++i) {
    }
    if (!(rest >> st.start_time)) return std::nullopt;
    return st;
}

// Raw system calls: this glibc's <sys/pidfd.h> cannot be used from C++.
int open_pidfd(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }
int pidfd_signal(int fd, int sig) { return static_cast<int>(syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0)); }

class LinuxProcess final : public RunningApplication {
public:
    LinuxProcess(pid_t pid, unsigned long long start_time, std::string exe, std::string bundle_id)
        : pid_(pid), start_time_(start_time), exe_(std::move(exe)), bundle_id_(std::move(bundle_id)) {}

    std::optional<std::string> bundle_path() const override { return exe_; }
    std::string bundle_identifier() const override { return bundle_id_; }
    std::int64_t process_identifier() const override { return pid_; }

    // Gone, a zombie, or its pid now names another process.
    bool is_terminated() override {
        const auto st = read_stat(pid_);
        return !st || st->start_time != start_time_ || st->state == 'Z' || st->state == 'X';
    }
    void terminate() override { send(SIGTERM); }
    void force_terminate() override { send(SIGKILL); }

private:
    // Through a pidfd, checked against the start time after opening it, so a
    // signal never reaches a process that took over a recycled pid.
    void send(int sig) {
        const int fd = open_pidfd(pid_);
        if (fd < 0) {
            // Kernels before 5.3 have no pidfd: the start-time check must do.
            if (errno == ENOSYS && !is_terminated()) kill(pid_, sig);
            return;  // otherwise already gone
        }
        if (!is_terminated()) pidfd_signal(fd, sig);
        close(fd);
    }

    pid_t pid_;
    unsigned long long start_time_;
    std::string exe_;
    std::string bundle_id_;
};

std::optional<std::string> read_link(const std::string& path) {
    std::string buf(256, '\0');
    for (;;) {
        const ssize_t n = readlink(path.c_str(), buf.data(), buf.size());
        if (n < 0) return std::nullopt;
        if (static_cast<std::size_t>(n) < buf.size()) {
            buf.resize(static_cast<std::size_t>(n));
            return buf;
        }
        buf.resize(buf.size() * 2);
    }
}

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

class LinuxWorkspace final : public Workspace {
public:
    explicit LinuxWorkspace(std::string bundle_id) : bundle_id_(std::move(bundle_id)) {}

    std::expected<std::string, LookupFailure> application_path(std::string_view bundle_id) override {
        auto found = locate(bundle_id);
        if (!found) return std::unexpected(found.error());
        return found->folder;
    }

    std::string_view helper_folder() const override { return {}; }

    std::vector<Instance> running_applications() override {
        const auto client = locate(bundle_id_);
        const bool guard = client && shared_program_folder(client->folder);
        const pid_t self = getpid();

        std::vector<Instance> apps;
        std::unique_ptr<DIR, DirClose> proc(opendir("/proc"));
        if (!proc) return apps;
        while (const dirent* d = readdir(proc.get())) {
            pid_t pid = 0;
            const char* name = d->d_name;
            const char* end = name + std::strlen(name);
            if (auto [p, ec] = std::from_chars(name, end, pid); ec != std::errc() || p != end || pid <= 0) continue;
            if (pid == self) continue;
            const auto stat_before = read_stat(pid);
            if (!stat_before) continue;
            auto exe = read_link("/proc/" + std::to_string(pid) + "/exe");
            if (!exe) continue;  // kernel threads, zombies, other users' processes
            // The link was read from the process we took the start time of.
            const auto stat_after = read_stat(pid);
            if (!stat_after || stat_after->start_time != stat_before->start_time) continue;

            std::string bundle_id;
            if (client && *exe == client->executable) {
                bundle_id = bundle_id_;
            } else if (guard && inside(*exe, client->folder)) {
                continue;
            }
            apps.push_back(std::make_shared<LinuxProcess>(pid, stat_before->start_time, std::move(*exe),
                                                          std::move(bundle_id)));
        }
        return apps;
    }

    OpenOutcome open_application(const std::string&) override {
        auto file = entry_file(bundle_id_);
        if (!file) return OpenOutcome::failed;
        std::unique_ptr<GDesktopAppInfo, ObjectUnref> app(g_desktop_app_info_new_from_filename(file->c_str()));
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
        GError* error = nullptr;
        // No launch context: no display and no startup notification needed.
        const gboolean launched = g_desktop_app_info_launch_uris_as_manager_with_fds(
            app.get(), nullptr, nullptr, static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD),
            child_setup, nullptr, remember_pid, &watch, null_in, null_out, null_out, &error);
        close(null_in);
        close(null_out);
        if (!launched) {
            const bool not_run = error && error->domain == G_SPAWN_ERROR &&
                                 (error->code == G_SPAWN_ERROR_FORK || error->code == G_SPAWN_ERROR_NOMEM);
            if (error) g_error_free(error);
            return not_run ? OpenOutcome::not_run : OpenOutcome::failed;
        }
        if (!watch.spawned || watch.pid <= 0) return OpenOutcome::opened;  // started over D-Bus
        return watch_start(watch.pid);
    }

private:
    // The launched program is our child: an early failing exit is the
    // unsuccessful status; one still running after the grace time has started.
    // Either way it is reaped, so it never lingers as our zombie.
    static OpenOutcome watch_start(pid_t pid) {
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

    std::string bundle_id_;
};

}  // namespace

std::unique_ptr<Workspace> make_system_workspace() { return std::make_unique<LinuxWorkspace>(std::string(kBundleId)); }

}  // namespace tandrel::client::platform

// Linux workspace: applications are desktop entries in the XDG data
// directories, running applications are processes from /proc.
//
// - An application is the desktop entry `<bundle id>.desktop` in the XDG data
//   directories (the first directory that has it wins; Hidden or a failing
//   TryExec means not installed). Its program is the Exec program (found on
//   PATH if bare, symbolic links resolved); `env`, `nohup`, `setsid` and
//   `nice` in front of it are looked through. When that program is an
//   interpreter (a shell, python, node, java and the like, named directly or
//   by a script's #! line), the application is the interpreter's target (the
//   script or jar), which must be an absolute path. Its path is the canonical
//   folder that holds the program or target. It is complete when the program
//   is a regular, executable file (and the target a regular file); a missing
//   one in an existing folder is incomplete, a missing folder is unavailable,
//   an unusable Exec line has no path, and an Exec line whose processes
//   cannot be told apart from others (another launcher, an interpreter with
//   inline code or a module instead of a file) cannot be matched.
// - The running applications of a located application are one family per
//   main instance: a process of our real user whose executable is the
//   program (for an interpreter, the interpreter running the target, as its
//   command line names it, or a process GIO launched from the entry, which
//   keeps that mark through a wrapper script's exec) whose parent is not one
//   as well, and its descendants of our real user whose executable lies in
//   the application's folder or that are such a fork of it (its helpers).
//   Nothing else is listed, whatever folder it runs from; paths are raw
//   bytes. /proc cannot tell a process's bundle identifier: a main
//   instance carries the one its application was located by, a helper none.
// - terminate / force_terminate are SIGTERM / SIGKILL; a process is
//   terminated when it is gone or a zombie.
// - Opening launches the located desktop entry through GIO, detached in a
//   session of its own. The opener fails when GIO cannot start the program
//   or the program exits unsuccessfully within its first second; it is not
//   run when no process can be created.
#include <dirent.h>
#include <fcntl.h>
#include <gio/gdesktopappinfo.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <thread>

#include "clients/platform/workspace.hpp"

namespace tandrel::backend::linux_ {

using clients::platform::Application;
using clients::platform::Instance;
using clients::platform::Located;
using clients::platform::LookupFailure;
using clients::platform::OpenOutcome;
using clients::platform::RunningApplication;
using clients::platform::Wording;
using clients::platform::Workspace;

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

constexpr Wording kLinuxWording{
    "未找到 Codex / ChatGPT 工作客户端，请先安装 Linux 版 Codex 客户端并打开一次。",
    "无法读取 Linux 客户端安装位置。",
    "无法启动客户端，请从应用程序菜单手动打开 ChatGPT / Codex。",
    "系统未能启动客户端，请从应用程序菜单手动打开 ChatGPT / Codex。",
};

// How an interpreter names the file it runs: options that hide the target
// (inline code, a module, standard input) make its processes impossible to
// tell apart; options that take the next argument as their value are skipped
// with it; `target_flag` names the target outright (java -jar FILE). Shells
// also take their flags in clusters ("-ec"), where `refused_letters` count.
struct Interpreter {
    std::string_view name;
    std::vector<std::string_view> refused;
    std::vector<std::string_view> with_value;
    std::string_view target_flag;
    std::string_view refused_letters;
};

const std::vector<Interpreter>& interpreters() {
    static const std::vector<Interpreter> table = [] {
        std::vector<Interpreter> t;
        for (std::string_view shell : {"sh", "bash", "dash", "zsh", "ksh", "mksh", "fish", "csh", "tcsh"})
            t.push_back({shell, {"-c", "-s", "-", "--command"}, {"-o", "+o", "-O", "+O", "--rcfile", "--init-file"}, {},
                         "cs"});
        for (std::string_view py : {"python", "pypy"}) t.push_back({py, {"-c", "-m", "-"}, {"-W", "-X", "-Q"}, {}, {}});
        for (std::string_view node : {"node", "nodejs"})
            t.push_back({node, {"-e", "--eval", "-p", "--print", "-"}, {"-r", "--require", "--import", "--loader"}, {},
                         {}});
        t.push_back({"java", {"-m", "--module", "--source"},
                     {"-cp", "-classpath", "--class-path", "-p", "--module-path", "--add-modules"}, "-jar", {}});
        t.push_back({"perl", {"-e", "-E", "-"}, {}, {}, {}});
        t.push_back({"ruby", {"-e", "-C", "-"}, {"-I", "-r"}, {}, {}});
        t.push_back({"php", {"-r", "-R", "-B", "-E", "-F", "-a"}, {"-c", "-d", "-z"}, "-f", {}});
        for (std::string_view lua : {"lua", "luajit"}) t.push_back({lua, {"-e", "-"}, {"-l"}, {}, {}});
        for (std::string_view tcl : {"tclsh", "wish"}) t.push_back({tcl, {}, {}, {}, {}});
        t.push_back({"Rscript", {"-e"}, {}, {}, {}});
        t.push_back({"gjs", {"-c", "--command"}, {"-I", "--include-path"}, {}, {}});
        t.push_back({"mono", {}, {}, {}, {}});
        t.push_back({"electron", {"-e", "--eval", "-p", "--print", "-i", "--interactive"}, {"-r", "--require"}, {}, {}});
        return t;
    }();
    return table;
}

// Programs that start the application some other way (in a sandbox, as
// another user, through another launcher): what runs is not theirs to match.
constexpr std::string_view kLaunchers[] = {
    "flatpak", "snap",  "gtk-launch", "gio",        "xdg-open",   "kioclient",        "kioclient5",
    "sudo",    "pkexec", "su",        "doas",       "runuser",    "firejail",         "bwrap",
    "systemd-run", "dbus-run-session", "dbus-launch", "timeout", "stdbuf", "taskset", "ionice",
    "chrt",    "flock",  "xterm",      "x-terminal-emulator",
};

std::string base_name(std::string_view path) {
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// "python3.11" -> "python", "ksh93" -> "ksh": the family without its version.
std::string_view family_of(std::string_view name) {
    while (!name.empty() && (std::isdigit(static_cast<unsigned char>(name.back())) || name.back() == '.'))
        name.remove_suffix(1);
    return name;
}

const Interpreter* interpreter_named(std::string_view path) {
    const std::string name = base_name(path);
    for (const auto& i : interpreters())
        if (family_of(name) == i.name || name == i.name) return &i;
    return nullptr;
}

bool launcher_named(std::string_view path) {
    const std::string name = base_name(path);
    for (auto l : kLaunchers)
        if (name == l) return true;
    return false;
}

bool contains(const std::vector<std::string_view>& list, std::string_view s) {
    for (auto item : list)
        if (item == s) return true;
    return false;
}

// The target an interpreter runs, from the arguments after the interpreter:
// nullopt when it runs none that can be named (inline code, a module).
std::optional<std::string> interpreter_target(const Interpreter& interp, const std::vector<std::string>& args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (!interp.target_flag.empty() && a == interp.target_flag)
            return i + 1 < args.size() ? std::optional(args[i + 1]) : std::nullopt;
        if (a == "--") return i + 1 < args.size() ? std::optional(args[i + 1]) : std::nullopt;
        if (contains(interp.refused, a)) return std::nullopt;
        if (a.size() > 2 && a[0] == '-' && a[1] != '-' && a.find_first_of(interp.refused_letters) != std::string::npos)
            return std::nullopt;
        if (a.size() > 1 && (a.front() == '-' || (a.front() == '+' && a.size() == 2))) {
            if (contains(interp.with_value, a)) ++i;
            continue;
        }
        // A target that reads standard input cannot be named either.
        if (a == "-") return std::nullopt;
        return a;
    }
    return std::nullopt;
}

// Desktop entry field codes stand for files and names the launcher adds.
bool field_code(std::string_view arg) {
    static constexpr std::string_view kCodes[] = {"%f", "%F", "%u", "%U", "%d", "%D", "%n",
                                                  "%N", "%i", "%c", "%k", "%v", "%m"};
    for (auto c : kCodes)
        if (arg == c) return true;
    return false;
}

// `env`, `nohup`, `setsid` and `nice` run the program after their own
// options; false when one of them does more than that (env -S, env -C).
bool look_through(std::vector<std::string>& argv) {
    for (int round = 0; round < 8 && !argv.empty(); ++round) {
        const std::string name = base_name(argv[0]);
        std::size_t i = 1;
        if (name == "env") {
            for (; i < argv.size(); ++i) {
                const std::string& a = argv[i];
                if (a == "--") { ++i; break; }
                if (a == "-i" || a == "--ignore-environment" || a == "-") continue;
                if (a == "-u" || a == "--unset") { ++i; continue; }
                if (a.starts_with("--unset=") || (a.starts_with("-u") && a.size() > 2)) continue;
                if (a.starts_with("-")) return false;
                if (a.find('=') != std::string::npos) continue;
                break;
            }
        } else if (name == "nohup") {
            if (i < argv.size() && argv[i] == "--") ++i;
        } else if (name == "setsid") {
            for (; i < argv.size(); ++i) {
                const std::string& a = argv[i];
                if (a == "--") { ++i; break; }
                if (a == "-f" || a == "--fork" || a == "-w" || a == "--wait" || a == "-c" || a == "--ctty") continue;
                if (a.starts_with("-")) return false;
                break;
            }
        } else if (name == "nice") {
            for (; i < argv.size(); ++i) {
                const std::string& a = argv[i];
                if (a == "--") { ++i; break; }
                if (a == "-n" || a == "--adjustment") { ++i; continue; }
                if (a.starts_with("--adjustment=") || (a.starts_with("-") && a.size() > 1)) continue;
                break;
            }
        } else {
            return true;
        }
        argv.erase(argv.begin(), argv.begin() + static_cast<std::ptrdiff_t>(std::min(i, argv.size())));
    }
    return !argv.empty() && base_name(argv[0]) != "env";
}

// The interpreter line of a script ("#!/bin/sh -e" -> {"/bin/sh", "-e"}),
// split as the kernel does: the program, then the rest as one argument.
std::optional<std::vector<std::string>> shebang(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    char head[256] = {};
    in.read(head, sizeof head);
    const std::string_view text(head, static_cast<std::size_t>(in.gcount()));
    if (!text.starts_with("#!")) return std::nullopt;
    const auto eol = text.find('\n');
    if (eol == std::string_view::npos) return std::vector<std::string>{};
    std::string_view line = text.substr(2, eol - 2);
    auto trim = [](std::string_view v) {
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
        while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) v.remove_suffix(1);
        return v;
    };
    line = trim(line);
    std::vector<std::string> parts;
    const auto gap = line.find_first_of(" \t");
    parts.emplace_back(line.substr(0, gap));
    if (gap != std::string_view::npos && !trim(line.substr(gap)).empty()) parts.emplace_back(trim(line.substr(gap)));
    if (parts[0].empty()) parts.clear();
    return parts;
}

// What the backend keeps of a located client for the rest of the command.
struct LinuxLocated final : Located {
    std::string bundle_id;              // what it was located by
    std::string entry;                  // the desktop entry file
    std::string program;                // canonical program a main instance runs
    const Interpreter* interp = nullptr; // set when `program` runs `target`
    std::string target;                 // canonical target of the interpreter
    std::string folder;                 // the application path
};

std::optional<std::string> on_path(const std::string& program) {
    if (program.find('/') != std::string::npos) return program;
    GCharPtr found(g_find_program_in_path(program.c_str()));
    if (!found) return std::nullopt;
    return std::string(found.get());
}

// A program or target that must exist: incomplete when its folder is there,
// otherwise the location itself is unusable.
std::expected<std::string, LookupFailure> existing(const std::string& path) {
    if (auto c = canonical(path)) return *c;
    if (canonical(parent_of(path))) return std::unexpected(LookupFailure::incomplete);
    return std::unexpected(LookupFailure::unavailable);
}

bool runnable(const std::string& file) {
    struct stat st {};
    return stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(file.c_str(), X_OK) == 0;
}

// From the Exec line to the program a main instance runs (and, for an
// interpreter, what it runs); `work_dir` is the entry's Path.
std::expected<LinuxLocated, LookupFailure> resolve_exec(std::vector<std::string> argv, const std::string& work_dir) {
    LinuxLocated found;
    for (int depth = 0;; ++depth) {
        if (!look_through(argv)) return std::unexpected(LookupFailure::unmatchable);
        auto program = on_path(argv[0]);
        if (!program || program->empty() || program->front() != '/') {
            if (depth == 0) return std::unexpected(LookupFailure::no_path);
            return std::unexpected(LookupFailure::incomplete);  // the script's interpreter is missing
        }
        auto executable = existing(*program);
        if (!executable) return std::unexpected(executable.error());
        if (!runnable(*executable)) return std::unexpected(LookupFailure::incomplete);
        if (launcher_named(*program) || launcher_named(*executable)) return std::unexpected(LookupFailure::unmatchable);

        const Interpreter* interp = interpreter_named(*program);
        if (!interp) interp = interpreter_named(*executable);
        if (!interp) {
            auto line = shebang(*executable);
            if (!line) {
                found.program = *executable;
                found.folder = parent_of(*executable);
                return found;
            }
            // A script: the kernel runs its interpreter with the script's path.
            if (line->empty() || depth > 0) return std::unexpected(LookupFailure::unmatchable);
            std::vector<std::string> next = std::move(*line);
            next.push_back(*program);
            next.insert(next.end(), argv.begin() + 1, argv.end());
            argv = std::move(next);
            continue;
        }

        const std::vector<std::string> args(argv.begin() + 1, argv.end());
        auto target = interpreter_target(*interp, args);
        if (!target || target->empty()) return std::unexpected(LookupFailure::unmatchable);
        if (target->front() != '/') {
            if (work_dir.empty() || work_dir.front() != '/') return std::unexpected(LookupFailure::unmatchable);
            *target = work_dir + "/" + *target;
        }
        auto canonical_target = existing(*target);
        if (!canonical_target) return std::unexpected(canonical_target.error());
        struct stat st {};
        if (stat(canonical_target->c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)))
            return std::unexpected(LookupFailure::incomplete);
        found.program = *executable;
        found.interp = interp;
        found.target = *canonical_target;
        // An application folder (electron APP_DIR) is the folder itself.
        found.folder = S_ISDIR(st.st_mode) ? *canonical_target : parent_of(*canonical_target);
        return found;
    }
}

// GIO hides an entry whose program is missing, so the entry is read here
// directly: that case is an incomplete installation, not a missing one.
std::expected<LinuxLocated, LookupFailure> locate(std::string_view bundle_id) {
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
    GStrv parsed(argv_raw);
    std::vector<std::string> argv;
    for (gchar** a = parsed.get(); *a; ++a)
        if (!field_code(*a)) argv.emplace_back(*a);
    if (argv.empty() || argv[0].empty()) return std::unexpected(LookupFailure::no_path);
    GCharPtr path(g_key_file_get_string(keys.get(), group, G_KEY_FILE_DESKTOP_KEY_PATH, nullptr));

    auto found = resolve_exec(std::move(argv), path ? path.get() : "");
    if (!found) return std::unexpected(found.error());
    found->entry = std::move(*file);
    return found;
}

bool inside(const std::string& path, const std::string& folder) {
    if (folder == "/") return path.size() > 1 && path.front() == '/';
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

// State, parent and start time (clock ticks since boot) from /proc/PID/stat.
struct ProcStat {
    char state = '?';
    pid_t parent = 0;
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
    rest >> st.state >> st.parent;
    // Fields 5..21, then starttime is field 22.
    for (int i = 5; i <= 21 && rest >> field; ++i) {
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

// The real user of a process, from /proc/PID/status.
std::optional<uid_t> real_uid(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (!line.starts_with("Uid:")) continue;
        std::istringstream fields(line.substr(4));
        uid_t uid = 0;
        if (fields >> uid) return uid;
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::string> read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

std::vector<std::string> split_nul(const std::string& bytes) {
    std::vector<std::string> parts;
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::size_t end = std::min(bytes.find('\0', i), bytes.size());
        parts.push_back(bytes.substr(i, end - i));
        i = end + 1;
    }
    return parts;
}

// One process of our user, as listed in one pass over /proc.
struct Proc {
    pid_t pid = 0;
    pid_t parent = 0;
    unsigned long long start_time = 0;
    std::string exe;
    bool main = false;
    bool fork = false;  // of a main instance
};

// The interpreter process runs the located target: its command line names
// the target, relative to its own working directory.
bool runs_target(pid_t pid, const LinuxLocated& client) {
    const std::string dir = "/proc/" + std::to_string(pid);
    const auto cmdline = read_all(dir + "/cmdline");
    if (!cmdline) return false;
    const auto argv = split_nul(*cmdline);
    if (argv.empty()) return false;
    auto target = interpreter_target(*client.interp, {argv.begin() + 1, argv.end()});
    if (!target || target->empty()) return false;
    if (target->front() != '/') {
        const auto cwd = read_link(dir + "/cwd");
        if (!cwd) return false;
        *target = *cwd + "/" + *target;
    }
    const auto resolved = canonical(*target);
    return resolved && *resolved == client.target;
}

// Launched from the client's own entry by GIO (as we and GIO-based desktops
// launch it): the process keeps that mark through a wrapper script's exec.
bool launched_from_entry(pid_t pid, const LinuxLocated& client) {
    const auto environ = read_all("/proc/" + std::to_string(pid) + "/environ");
    if (!environ) return false;
    std::optional<std::string> file, launched_pid;
    for (const auto& var : split_nul(*environ)) {
        if (var.starts_with("GIO_LAUNCHED_DESKTOP_FILE=")) file = var.substr(26);
        else if (var.starts_with("GIO_LAUNCHED_DESKTOP_FILE_PID=")) launched_pid = var.substr(30);
    }
    if (!file || launched_pid != std::to_string(pid)) return false;
    const auto entry = canonical(client.entry);
    return entry && canonical(*file) == entry;
}

class LinuxWorkspace final : public Workspace {
public:
    std::expected<Application, LookupFailure> application(std::string_view bundle_id) override {
        auto found = locate(bundle_id);
        if (!found) return std::unexpected(found.error());
        found->bundle_id = std::string(bundle_id);
        std::string folder = found->folder;
        return Application{std::move(folder), std::make_shared<const LinuxLocated>(std::move(*found))};
    }

    std::string_view helper_folder() const override { return {}; }

    const Wording& wording() const override { return kLinuxWording; }

    // The client's families: main instances, then helpers among their
    // descendants; listed in /proc order.
    std::vector<Instance> running_applications(const Application& app) override {
        std::vector<Instance> apps;
        const auto* client = dynamic_cast<const LinuxLocated*>(app.located.get());
        if (!client) return apps;
        const uid_t user = getuid();
        const pid_t self = getpid();

        std::vector<Proc> procs;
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
            if (real_uid(pid) != user) continue;
            auto exe = read_link("/proc/" + std::to_string(pid) + "/exe");
            if (!exe) continue;  // kernel threads, zombies
            Proc p{pid, stat_before->parent, stat_before->start_time, std::move(*exe), false};
            if (p.exe == client->program)
                p.main = !client->interp || runs_target(pid, *client);
            if (!p.main && client->interp) p.main = launched_from_entry(pid, *client);
            // Everything was read from the process we took the start time of.
            const auto stat_after = read_stat(pid);
            if (!stat_after || stat_after->start_time != stat_before->start_time) continue;
            procs.push_back(std::move(p));
        }

        // A match whose parent matches too is a fork of that instance (a
        // shell's subshell, or its child before it runs a command): one of
        // its helpers, not a second instance.
        std::unordered_set<pid_t> matched;
        for (const auto& p : procs)
            if (p.main) matched.insert(p.pid);
        for (auto& p : procs) {
            if (p.main && matched.contains(p.parent)) {
                p.main = false;
                p.fork = true;
            }
        }

        // Helpers: descendants of a main instance, at any depth.
        std::unordered_map<pid_t, std::vector<std::size_t>> children;
        for (std::size_t i = 0; i < procs.size(); ++i) children[procs[i].parent].push_back(i);
        std::vector<bool> in_family(procs.size(), false);
        std::vector<std::size_t> todo;
        for (std::size_t i = 0; i < procs.size(); ++i)
            if (procs[i].main) todo.push_back(i);
        while (!todo.empty()) {
            const std::size_t i = todo.back();
            todo.pop_back();
            if (in_family[i]) continue;
            in_family[i] = true;
            for (std::size_t child : children[procs[i].pid]) todo.push_back(child);
        }

        for (std::size_t i = 0; i < procs.size(); ++i) {
            Proc& p = procs[i];
            if (!in_family[i]) continue;
            if (p.main) {
                apps.push_back(std::make_shared<LinuxProcess>(p.pid, p.start_time, app.path, client->bundle_id));
            } else if (p.fork) {  // the client itself, so reported as the main instance is
                apps.push_back(std::make_shared<LinuxProcess>(p.pid, p.start_time, app.path, std::string()));
            } else if (inside(p.exe, client->folder)) {
                apps.push_back(std::make_shared<LinuxProcess>(p.pid, p.start_time, std::move(p.exe), std::string()));
            }
        }
        return apps;
    }

    OpenOutcome open_application(const Application& application) override {
        const auto* client = dynamic_cast<const LinuxLocated*>(application.located.get());
        if (!client) return OpenOutcome::failed;
        // The entry found for this command, not a fresh lookup.
        std::unique_ptr<GDesktopAppInfo, ObjectUnref> app(g_desktop_app_info_new_from_filename(client->entry.c_str()));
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
};

}  // namespace

}  // namespace tandrel::backend::linux_

namespace tandrel::clients::platform {

std::unique_ptr<Workspace> make_system_workspace() { return std::make_unique<backend::linux_::LinuxWorkspace>(); }

}  // namespace tandrel::clients::platform

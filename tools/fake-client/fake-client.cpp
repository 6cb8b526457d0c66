// A stand-in desktop client for the demo and the tests. It runs until it is
// ended and can be told to behave like a difficult client.
//
// Options come from the command line (the desktop entry's Exec line) and
// from fake-client.conf next to the executable, one option a line without the
// leading "--" ('#' starts a comment):
//   --ignore-term         ignore SIGTERM (only SIGKILL ends it)
//   --start-delay=SECONDS appear only after this long: until then the process
//                         runs /bin/sh, not this executable
//   --fail[=CODE]         exit at once with CODE (default 3)
//   --helper              start fake-client-helper from the same folder
//   --electron            run as the Codex desktop app's Electron program
//                         does (below)
//   --survive-term        on SIGTERM, leave a copy of itself running that
//                         keeps the single-instance lock (an instance that
//                         does not really quit)
//   --record=FILE         a bystander: every catchable ending signal it gets
//                         is appended to FILE as its number, and it runs on
// A second main instance hands over to the first and exits 0, as desktop
// applications do: by a lock in its folder, or with --electron by Chromium's
// SingletonLock.
//
// With --electron the main process keeps the profile's lock
// ($XDG_CONFIG_HOME/Codex/SingletonLock, a link to "HOST-PID"; a lock whose
// process is gone or runs a program of another name is taken over, another
// host's makes it exit 21, as Chromium's profile-in-use) and starts what the
// real app runs: helpers
// of its own file with --type=zygote (which starts --type=renderer),
// --type=gpu-process and --type=utility; resources/codex
// -c features.code_mode_host=true app-server as its child on standard input
// and output; and browser_crashpad_handler --monitor-self, which leaves the
// family (its parent becomes the nearest subreaper) and ends once the main
// process has (what it is sent goes to crashpad.signals beside it). SIGTERM
// ends the main process and frees the lock. Run as resources/codex
// with "app-server", it serves until its input closes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Options {
    bool ignore_term = false;
    std::string start_delay;
    bool fail = false;
    int fail_code = 3;
    bool helper = false;
    bool as_helper = false;  // this process is the helper
    bool started = false;    // the start delay is over
    bool electron = false;
    bool survive_term = false;
    std::string record;
    std::string type;       // --type=..., an Electron helper
    bool app_server = false;
    bool crash_handler = false;
    pid_t monitor = 0;
};

void apply(Options& o, const std::string& arg) {
    std::string a = arg.starts_with("--") ? arg.substr(2) : arg;
    if (a == "ignore-term") {
        o.ignore_term = true;
    } else if (a.starts_with("start-delay=")) {
        o.start_delay = a.substr(12);
    } else if (a == "fail") {
        o.fail = true;
    } else if (a.starts_with("fail=")) {
        o.fail = true;
        o.fail_code = std::atoi(a.c_str() + 5);
    } else if (a == "helper") {
        o.helper = true;
    } else if (a == "as-helper") {
        o.as_helper = true;
    } else if (a == "started") {
        o.started = true;
    } else if (a == "electron") {
        o.electron = true;
    } else if (a == "survive-term") {
        o.survive_term = true;
    } else if (a.starts_with("record=")) {
        o.record = a.substr(7);
    } else if (a.starts_with("type=")) {
        o.type = a.substr(5);
    } else if (a == "app-server") {
        o.app_server = true;
    } else if (a == "-c" || a == "features.code_mode_host=true") {
        // the bundled Codex's own options
    } else if (a == "monitor-self") {
        o.crash_handler = true;
    } else if (a.starts_with("monitor-pid=")) {
        o.monitor = static_cast<pid_t>(std::atoi(a.c_str() + 12));
    } else if (a.starts_with("no-sandbox") || a.starts_with("class=") || a.starts_with("app-id=") || a.starts_with("app=") ||
               a.starts_with("ozone-platform")) {
        // what the community build's start script passes
    } else {
        std::fprintf(stderr, "fake-client: unknown option %s\n", arg.c_str());
        std::exit(2);
    }
}

std::string self_path() {
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) {
        std::perror("fake-client: /proc/self/exe");
        std::exit(2);
    }
    return std::string(buf, static_cast<std::size_t>(n));
}

std::string folder_of(const std::string& path) { return path.substr(0, path.rfind('/')); }

void read_config(Options& o, const std::string& file) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        const auto first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos || line[first] == '#') continue;
        const auto last = line.find_last_not_of(" \t\r");
        apply(o, line.substr(first, last - first + 1));
    }
}

[[noreturn]] void wait_forever() {
    for (;;) pause();
}

std::string record_file;

void record_signal(int sig) {
    const int fd = open(record_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    char line[16];
    const int n = std::snprintf(line, sizeof line, "%d\n", sig);
    if (n > 0) (void)!write(fd, line, static_cast<std::size_t>(n));
    close(fd);
}

[[noreturn]] void bystander(const std::string& file) {
    record_file = file;
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2}) signal(sig, record_signal);
    wait_forever();
}

std::string lock_path() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    const std::string base = config && *config == '/' ? std::string(config) : std::string(std::getenv("HOME")) + "/.config";
    return base + "/Codex/SingletonLock";
}

std::string host_name() {
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    return host;
}

std::string base_name(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Chromium's IsChromeProcess: the process runs a program of the browser's
// own name (a zombie or a process that is gone runs none).
bool runs_our_program(pid_t pid) {
    char buf[4096];
    const ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf - 1);
    if (n <= 0) return false;
    std::string exe(buf, static_cast<std::size_t>(n));
    if (exe.ends_with(" (deleted)")) exe.resize(exe.size() - 10);
    char own[4096];
    const ssize_t m = readlink("/proc/self/exe", own, sizeof own - 1);
    return m > 0 && base_name(exe) == base_name(std::string(own, static_cast<std::size_t>(m)));
}

// Chromium's exit status when another host holds the profile.
constexpr int kProfileInUse = 21;

// Chromium's rule: an owner on this host that runs the browser's program
// gets the start handed over; a lock of another host keeps the browser from
// starting; a lock whose process is gone or runs something else is stale and
// taken over, and so is one that is no HOST-PID link. Answers false to hand
// over.
bool take_lock(const std::string& lock) {
    // The profile folder and its parents, as Chromium makes them.
    const std::string profile = lock.substr(0, lock.rfind('/'));
    for (std::size_t at = profile.find('/', 1); at != std::string::npos; at = profile.find('/', at + 1))
        mkdir(profile.substr(0, at).c_str(), 0700);
    mkdir(profile.c_str(), 0700);
    const std::string mine = host_name() + "-" + std::to_string(getpid());
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (symlink(mine.c_str(), lock.c_str()) == 0) return true;
        if (errno != EEXIST) return true;  // no profile folder: run without
        char target[512];
        const ssize_t n = readlink(lock.c_str(), target, sizeof target - 1);
        if (n > 0) {
            const std::string owner(target, static_cast<std::size_t>(n));
            const auto dash = owner.rfind('-');
            if (dash != std::string::npos && dash > 0) {
                const pid_t pid = static_cast<pid_t>(std::atoi(owner.c_str() + dash + 1));
                if (owner.substr(0, dash) != host_name()) std::exit(kProfileInUse);
                if (pid > 0 && runs_our_program(pid)) return false;
            }
        }
        unlink(lock.c_str());
    }
    return true;
}

void point_lock_at(const std::string& lock, pid_t pid) {
    const std::string tmp = lock + ".tmp" + std::to_string(pid);
    unlink(tmp.c_str());
    if (symlink((host_name() + "-" + std::to_string(pid)).c_str(), tmp.c_str()) == 0) rename(tmp.c_str(), lock.c_str());
}

// Frees the lock when it still names us.
void free_lock(const std::string& lock) {
    char target[512];
    const ssize_t n = readlink(lock.c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == host_name() + "-" + std::to_string(getpid()))
        unlink(lock.c_str());
}

pid_t spawn_child(const std::string& program, std::vector<std::string> args, int in = -1, int out = -1) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (in >= 0) dup2(in, 0);
    if (out >= 0) dup2(out, 1);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
}

volatile sig_atomic_t quit = 0;
void on_term(int) { quit = 1; }

// A bundled app-server on standard input and output: serves until its input
// closes (its parent is gone).
[[noreturn]] void app_server() {
    char buf[256];
    while (read(0, buf, sizeof buf) > 0) {
    }
    std::exit(0);
}

// Watches the main process from outside its family and ends with it. It is
// nobody's to signal: what it receives is kept in crashpad.signals beside it.
[[noreturn]] void crash_handler(pid_t monitor, const std::string& folder) {
    record_file = folder + "/crashpad.signals";
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2}) signal(sig, record_signal);
    const int fd = static_cast<int>(syscall(SYS_pidfd_open, monitor, 0));
    if (fd >= 0) {
        pollfd p{fd, POLLIN, 0};
        while (poll(&p, 1, -1) < 0 && errno == EINTR) {
        }
    }
    std::exit(0);
}

[[noreturn]] void run_electron(const Options& o, const std::string& self, const std::string& folder) {
    const std::string lock = lock_path();
    if (!take_lock(lock)) std::exit(0);  // handed over to the running instance
    signal(SIGCHLD, SIG_IGN);

    // The crash handler: started, then left to the nearest subreaper.
    const pid_t main = getpid();
    if (fork() == 0) {
        if (fork() == 0) {
            const std::string handler = folder + "/browser_crashpad_handler";
            const std::string monitor = "--monitor-pid=" + std::to_string(main);
            const char* args[] = {handler.c_str(), "--monitor-self", monitor.c_str(), nullptr};
            execv(handler.c_str(), const_cast<char* const*>(args));
            _exit(127);
        }
        _exit(0);
    }
    const pid_t zygote = spawn_child(self, {"--type=zygote"});
    spawn_child(self, {"--type=gpu-process"});
    spawn_child(self, {"--type=utility"});
    int to_server[2], from_server[2];
    if (pipe2(to_server, O_CLOEXEC) == 0 && pipe2(from_server, O_CLOEXEC) == 0) {
        spawn_child(folder + "/resources/codex", {"-c", "features.code_mode_host=true", "app-server"}, to_server[0],
                    from_server[1]);
        close(to_server[0]);
        close(from_server[1]);
    }
    (void)zygote;

    if (o.ignore_term) {
        signal(SIGTERM, SIG_IGN);
    } else {
        struct sigaction act {};
        act.sa_handler = on_term;
        sigaction(SIGTERM, &act, nullptr);
    }
    while (!quit) pause();
    if (o.survive_term) {
        // The copy keeps the instance, and its lock, alive: the lock names it
        // before this process is gone.
        const pid_t copy = fork();
        if (copy == 0) {
            setsid();
            signal(SIGTERM, SIG_IGN);
            wait_forever();
        }
        if (copy > 0) point_lock_at(lock, copy);
    }
    if (!o.survive_term) free_lock(lock);
    std::exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string self = self_path();
    const std::string folder = folder_of(self);

    Options o;
    for (int i = 1; i < argc; ++i) apply(o, argv[i]);
    if (!o.record.empty()) bystander(o.record);
    if (o.as_helper) wait_forever();
    if (o.app_server) app_server();
    if (o.crash_handler) crash_handler(o.monitor, folder);
    if (!o.type.empty()) {
        if (o.type == "zygote") spawn_child(self, {"--type=renderer"});
        wait_forever();
    }
    read_config(o, folder + "/fake-client.conf");

    if (o.fail) return o.fail_code;

    if (!o.start_delay.empty() && !o.started) {
        // Wait as /bin/sh, then become this executable again: until then no
        // process of ours runs from the client folder.
        std::vector<const char*> args = {"sh", "-c", "sleep \"$1\" && shift && exec \"$@\"", "fake-client-delay",
                                         o.start_delay.c_str(), self.c_str(), "--started"};
        for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
        args.push_back(nullptr);
        execv("/bin/sh", const_cast<char* const*>(args.data()));
        std::perror("fake-client: /bin/sh");
        return 2;
    }

    if (o.electron) run_electron(o, self, folder);

    const int lock = open((folder + "/.fake-client.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock >= 0 && flock(lock, LOCK_EX | LOCK_NB) != 0) return 0;

    if (o.helper) {
        // Reaped by the system; the helper starts with default signal handling.
        signal(SIGCHLD, SIG_IGN);
        const std::string helper = folder + "/fake-client-helper";
        const char* args[] = {helper.c_str(), "--as-helper", nullptr};
        pid_t pid = 0;
        if (posix_spawn(&pid, helper.c_str(), nullptr, nullptr, const_cast<char* const*>(args), environ) != 0) {
            std::fprintf(stderr, "fake-client: cannot start %s\n", helper.c_str());
            return 2;
        }
    }
    if (o.ignore_term) signal(SIGTERM, SIG_IGN);
    wait_forever();
}

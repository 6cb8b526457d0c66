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
// A second main instance hands over to the first and exits 0, as desktop
// applications do.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <unistd.h>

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

}  // namespace

int main(int argc, char** argv) {
    const std::string self = self_path();
    const std::string folder = folder_of(self);

    Options o;
    for (int i = 1; i < argc; ++i) apply(o, argv[i]);
    if (o.as_helper) wait_forever();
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

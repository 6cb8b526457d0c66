// Listing the client's families from /proc (the rules are in families.hpp).
#include "backend/linux/families.hpp"

#include <unistd.h>

#include <unordered_map>
#include <unordered_set>

#include "backend/linux/procfs.hpp"
#include "backend/linux/signals.hpp"

namespace tandrel::backend::linux_ {

using core::os::Instance;

namespace {

constexpr std::string_view kDeleted = " (deleted)";

// One process of our user, as listed in one pass over /proc.
struct Proc {
    pid_t pid = 0;
    pid_t parent = 0;
    unsigned long long start_time = 0;
    std::string file;  // the executable's path, without " (deleted)"
    bool main = false;
    bool marked = false;  // a main instance by GIO's mark alone
    bool fork = false;    // of a main instance
};

bool inside(const std::string& path, const std::string& folder) {
    if (folder.empty()) return false;
    if (folder == "/") return path.size() > 1 && path.front() == '/';
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

// The file a process runs. The kernel adds " (deleted)" once that file was
// removed or replaced in place; the process still runs what was at the path
// (unless a file really has that name and is what it runs).
std::string running_file(pid_t pid, std::string exe) {
    if (exe.ends_with(kDeleted) && !procfs::exe_is(pid, exe)) exe.resize(exe.size() - kDeleted.size());
    return exe;
}

// The interpreter process runs the located target, as its command line names
// it. Only an absolute name says which file that is: a relative one was
// resolved against the folder the process started in, which /proc does not
// keep (the folder it is in now proves nothing), so it is not the client
// unless GIO's mark below shows that it was started from the entry.
bool runs_target(pid_t pid, const LinuxInstalledApp& client) {
    const auto argv = procfs::cmdline(pid);
    if (!argv || argv->empty()) return false;
    const auto target = interpreter_target(*client.interp, {argv->begin() + 1, argv->end()});
    if (!target || target->empty() || target->front() != '/') return false;
    const auto resolved = canonical(*target);
    return resolved && *resolved == client.target;
}

// Launched from the client's own entry by GIO: the process keeps that mark
// through a wrapper script's exec.
bool launched_from_entry(pid_t pid, const LinuxInstalledApp& client) {
    const auto vars = procfs::environ(pid);
    if (!vars) return false;
    std::optional<std::string> file, launched_pid;
    for (const auto& var : *vars) {
        if (var.starts_with("GIO_LAUNCHED_DESKTOP_FILE=")) file = var.substr(26);
        else if (var.starts_with("GIO_LAUNCHED_DESKTOP_FILE_PID=")) launched_pid = var.substr(30);
    }
    if (!file || launched_pid != std::to_string(pid)) return false;
    const auto entry = canonical(client.entry);
    return entry && canonical(*file) == entry;
}

// Our user's processes, with the main instances marked.
std::vector<Proc> list(const LinuxInstalledApp& client) {
    const uid_t user = getuid();
    const pid_t self = getpid();
    std::vector<Proc> procs;
    for (pid_t pid : procfs::pids()) {
        if (pid == self) continue;
        const auto stat_before = procfs::stat(pid);
        if (!stat_before) continue;
        if (procfs::real_uid(pid) != user) continue;
        auto exe = procfs::exe(pid);
        if (!exe) continue;  // kernel threads, zombies
        Proc p{pid, stat_before->parent, stat_before->start_time, running_file(pid, std::move(*exe))};
        if (p.file == client.program) p.main = !client.interp || runs_target(pid, client);
        if (!p.main && client.interp) p.main = p.marked = launched_from_entry(pid, client);
        // Everything was read from the process we took the start time of.
        const auto stat_after = procfs::stat(pid);
        if (!stat_after || stat_after->start_time != stat_before->start_time) continue;
        procs.push_back(std::move(p));
    }
    return procs;
}

// The folder a main instance's helpers run from; empty for none.
std::string own_folder(const Proc& main, const LinuxInstalledApp& client, bool wrapper_seen) {
    if (main.file == client.program) return wrapper_seen ? std::string() : client.own_folder;
    // A wrapper script exec'd the real program: its folder, unless that holds
    // other programs or the program is itself an interpreter or launcher.
    if (interpreter_named(main.file) || launcher_named(main.file)) return {};
    const std::string folder = parent_of(main.file);
    if (holds_other_programs(client, folder)) return {};
    return folder;
}

}  // namespace

std::vector<Instance> families(const LinuxInstalledApp& client) {
    std::vector<Proc> procs = list(client);

    // A match whose parent matches too is a fork of that instance (a shell's
    // subshell, or its child before it runs a command): one of its helpers,
    // not a second instance.
    std::unordered_set<pid_t> matched;
    for (const auto& p : procs)
        if (p.main) matched.insert(p.pid);
    bool wrapper_seen = false;
    for (auto& p : procs) {
        if (p.main && matched.contains(p.parent)) {
            p.main = false;
            p.fork = true;
        }
        // The entry's script exec'd another program: it is a wrapper, and
        // its folder is nobody's own.
        if (p.main && p.marked && p.file != client.program) wrapper_seen = true;
    }

    // Families: descendants of a main instance, at any depth, with the folder
    // of that instance's own files.
    std::unordered_map<pid_t, std::vector<std::size_t>> children;
    for (std::size_t i = 0; i < procs.size(); ++i) children[procs[i].parent].push_back(i);
    std::vector<std::optional<std::string>> family_folder(procs.size());
    std::vector<std::size_t> todo;
    for (std::size_t i = 0; i < procs.size(); ++i) {
        if (!procs[i].main) continue;
        family_folder[i] = own_folder(procs[i], client, wrapper_seen);
        todo.push_back(i);
    }
    while (!todo.empty()) {
        const std::size_t i = todo.back();
        todo.pop_back();
        for (std::size_t child : children[procs[i].pid]) {
            if (family_folder[child]) continue;
            family_folder[child] = family_folder[i];
            // A child that runs what its parent runs, as its parent was
            // started, is a fork of it (a subshell of a script named relative
            // to the folder GIO started it in).
            Proc& c = procs[child];
            if ((procs[i].main || procs[i].fork) && !c.main && c.file == procs[i].file) {
                const auto argv = procfs::cmdline(c.pid);
                c.fork = argv && argv == procfs::cmdline(procs[i].pid);
            }
            todo.push_back(child);
        }
    }

    std::vector<Instance> apps;
    for (std::size_t i = 0; i < procs.size(); ++i) {
        const Proc& p = procs[i];
        if (!family_folder[i]) continue;
        if (p.main)
            apps.push_back(std::make_shared<LinuxProcess>(p.pid, p.start_time, client.path, client.bundle_id));
        else if (p.fork || inside(p.file, *family_folder[i]))
            apps.push_back(std::make_shared<LinuxProcess>(p.pid, p.start_time, client.path, std::string()));
    }
    return apps;
}

}  // namespace tandrel::backend::linux_

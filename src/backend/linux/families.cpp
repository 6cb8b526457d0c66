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

// The process runs the app's file, not only a file at its path.
bool runs_program(pid_t pid, const std::string& exe, const LinuxInstalledApp& client) {
    const auto id = procfs::exe_id(pid);
    if (!id) return false;
    if (*id == procfs::FileId{client.program_dev, client.program_ino}) return true;
    // Replaced in place while it ran: the path is all that is left, and it
    // names our file only in our mount namespace.
    return exe.ends_with(kDeleted) && procfs::same_mounts(pid);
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
        Proc p{pid, stat_before->parent, stat_before->start_time, running_file(pid, *exe)};
        p.main = p.file == client.program && runs_program(pid, *exe, client);
        // Everything was read from the process we took the start time of.
        const auto stat_after = procfs::stat(pid);
        if (!stat_after || stat_after->start_time != stat_before->start_time) continue;
        procs.push_back(std::move(p));
    }
    return procs;
}

}  // namespace

std::vector<Instance> families(const LinuxInstalledApp& client) {
    std::vector<Proc> procs = list(client);

    // A match whose parent matches too is a fork of that instance (Electron's
    // zygote, renderers and other --type= helpers): one of its helpers, not a
    // second instance.
    std::unordered_set<pid_t> matched;
    for (const auto& p : procs)
        if (p.main) matched.insert(p.pid);
    for (auto& p : procs) {
        if (p.main && matched.contains(p.parent)) {
            p.main = false;
            p.fork = true;
        }
    }

    // Families: descendants of a main instance, at any depth.
    std::unordered_map<pid_t, std::vector<std::size_t>> children;
    for (std::size_t i = 0; i < procs.size(); ++i) children[procs[i].parent].push_back(i);
    std::vector<std::optional<std::string>> family_folder(procs.size());
    std::vector<std::size_t> todo;
    for (std::size_t i = 0; i < procs.size(); ++i) {
        if (!procs[i].main) continue;
        family_folder[i] = client.own_folder;
        todo.push_back(i);
    }
    while (!todo.empty()) {
        const std::size_t i = todo.back();
        todo.pop_back();
        for (std::size_t child : children[procs[i].pid]) {
            if (family_folder[child]) continue;
            family_folder[child] = family_folder[i];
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

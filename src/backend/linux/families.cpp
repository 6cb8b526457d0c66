// Listing the client's families from /proc (the rules are in families.hpp).
#include "backend/linux/families.hpp"

#include <unistd.h>

#include <algorithm>
#include <optional>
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
    std::optional<procfs::FileId> id;  // the file it runs
    bool replaced = false;  // at the program's path, replaced or removed while it ran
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

bool electron_helper(pid_t pid) {
    const auto args = procfs::cmdline(pid);
    return args && std::any_of(args->begin() + (args->empty() ? 0 : 1), args->end(),
                               [](const std::string& a) { return a.starts_with("--type="); });
}

// Our user's processes, with the main instances marked.
std::vector<Proc> list(const LinuxInstalledApp& client) {
    const uid_t user = getuid();
    const pid_t self = getpid();
    const procfs::FileId program{client.program_dev, client.program_ino};
    std::vector<Proc> procs;
    for (pid_t pid : procfs::pids()) {
        if (pid == self) continue;
        const auto stat_before = procfs::stat(pid);
        if (!stat_before) continue;
        if (procfs::real_uid(pid) != user) continue;
        auto exe = procfs::exe(pid);
        if (!exe) continue;  // kernel threads, zombies
        Proc p{pid, stat_before->parent, stat_before->start_time, running_file(pid, *exe), procfs::exe_id(pid)};
        if (p.file == client.program && p.id) {
            p.main = *p.id == program;
            // Replaced in place while it ran: the path is all that is left,
            // and it names our file only in our mount namespace.
            p.replaced = !p.main && exe->ends_with(kDeleted) && procfs::same_mounts(pid);
        }
        // Everything was read from the process we took the start time of.
        const auto stat_after = procfs::stat(pid);
        if (!stat_after || stat_after->start_time != stat_before->start_time) continue;
        procs.push_back(std::move(p));
    }

    // A replaced file at the program's path is the app's only on more
    // evidence than that path: one of its children is a --type= helper of
    // the same file or runs from the app's own folder, or its parent is an
    // instance it was forked from.
    std::unordered_map<pid_t, std::size_t> index;
    for (std::size_t i = 0; i < procs.size(); ++i) index[procs[i].pid] = i;
    for (const auto& child : procs) {
        const auto at = index.find(child.parent);
        if (at == index.end()) continue;
        Proc& parent = procs[at->second];
        if (!parent.replaced || parent.main) continue;
        if ((child.id == parent.id && electron_helper(child.pid)) || inside(child.file, client.own_folder))
            parent.main = true;
    }
    for (bool grew = true; grew;) {
        grew = false;
        for (auto& p : procs) {
            if (!p.replaced || p.main) continue;
            const auto at = index.find(p.parent);
            if (at != index.end() && procs[at->second].main && procs[at->second].id == p.id) p.main = grew = true;
        }
    }
    return procs;
}

// Marks the forks: a match whose parent matches too is a fork of that
// instance (Electron's zygote, renderers and other --type= helpers), one of
// its helpers, not a second instance.
void mark_forks(std::vector<Proc>& procs) {
    std::unordered_set<pid_t> matched;
    for (const auto& p : procs)
        if (p.main) matched.insert(p.pid);
    for (auto& p : procs) {
        if (p.main && matched.contains(p.parent)) {
            p.main = false;
            p.fork = true;
        }
    }
}

}  // namespace

std::vector<Instance> families(const LinuxInstalledApp& client) {
    std::vector<Proc> procs = list(client);
    mark_forks(procs);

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

bool runs_program(pid_t pid, const LinuxInstalledApp& client) {
    for (const auto& p : list(client))
        if (p.pid == pid) return p.main;
    return false;
}

}  // namespace tandrel::backend::linux_

#pragma once
// Reading /proc: one process's state, parent, start time, real user,
// executable, command line and environment. Every reader
// answers nullopt (or false) once the process is gone.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "core/proc_stat.hpp"

namespace tandrel::backend::linux_::procfs {

// From /proc/PID/stat: state, parent and start time (clock ticks since boot).
using Stat = core::ProcStat;
inline std::optional<Stat> stat(pid_t pid) { return core::proc_stat(pid); }

// Every process id listed in /proc.
std::vector<pid_t> pids();

std::optional<uid_t> real_uid(pid_t pid);

// The executable as the kernel names it: "PATH", or "PATH (deleted)" once
// the file was removed or replaced in place.
std::optional<std::string> exe(pid_t pid);
// The identity (device and inode) of the file the process runs; nullopt
// when it cannot be read.
struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const FileId&) const = default;
};
std::optional<FileId> exe_id(pid_t pid);
// The process sees the same mount namespace as this one: its paths name
// the files ours do.
bool same_mounts(pid_t pid);

// The executable's file is `path`: the file's identity (device and inode) is
// the one the process runs.
bool exe_is(pid_t pid, const std::string& path);

std::optional<std::vector<std::string>> cmdline(pid_t pid);
std::optional<std::vector<std::string>> environ(pid_t pid);

}  // namespace tandrel::backend::linux_::procfs

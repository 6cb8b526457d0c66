// Reading /proc, for the families (families.cpp) and the signals
// (signals.cpp).
#include "backend/linux/procfs.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/handle.hpp"

namespace tandrel::backend::linux_::procfs {

namespace {

std::string dir_of(pid_t pid) { return "/proc/" + std::to_string(pid); }

// Reads to the end of the stream, since files in /proc commonly report a size of zero. An empty
// file gives an empty string, not nullopt.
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
        // The last piece may lack its NUL, hence the clamp. "a\0\0b" gives "a", "" and "b", so
        // empty arguments keep their place, and a closing NUL adds no extra piece.
        const std::size_t end = std::min(bytes.find('\0', i), bytes.size());
        parts.push_back(bytes.substr(i, end - i));
        i = end + 1;
    }
    return parts;
}

std::optional<std::string> read_link(const std::string& path) {
    std::string buf(256, '\0');
    for (;;) {
        const ssize_t n = readlink(path.c_str(), buf.data(), buf.size());
        if (n < 0) return std::nullopt;
        // A result that fills the buffer may have been cut, so only a strictly shorter one is
        // taken; otherwise the buffer doubles, 256 to 512 and on, and the link is read again.
        if (static_cast<std::size_t>(n) < buf.size()) {
            buf.resize(static_cast<std::size_t>(n));
            return buf;
        }
        buf.resize(buf.size() * 2);
    }
}

// Inode numbers are unique only within one device, so both must match.
bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

std::vector<pid_t> pids() {
    std::vector<pid_t> all;
    core::Handle<DIR, closedir> proc(opendir("/proc"));
    if (!proc) return all;
    while (const dirent* d = readdir(proc.get())) {
        pid_t pid = 0;
        const char* name = d->d_name;
        const char* end = name + std::strlen(name);
        // The whole name must be a number, which leaves out entries such as "self" and "meminfo".
        if (auto [p, ec] = std::from_chars(name, end, pid); ec == std::errc() && p == end && pid > 0) all.push_back(pid);
    }
    return all;
}

std::optional<uid_t> real_uid(pid_t pid) {
    std::ifstream in(dir_of(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (!line.starts_with("Uid:")) continue;
        // The line lists the real, effective, saved and filesystem ids in that order; the first is
        // the real one.
        std::istringstream fields(line.substr(4));
        uid_t uid = 0;
        if (fields >> uid) return uid;
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::string> exe(pid_t pid) { return read_link(dir_of(pid) + "/exe"); }

std::optional<FileId> exe_id(pid_t pid) {
    // stat follows the kernel's link to the running file itself, so this works even after the
    // file's path was removed or replaced.
    struct stat running {};
    if (::stat((dir_of(pid) + "/exe").c_str(), &running) != 0) return std::nullopt;
    return FileId{running.st_dev, running.st_ino};
}

bool same_mounts(pid_t pid) {
    struct stat theirs {}, ours {};
    return ::stat((dir_of(pid) + "/ns/mnt").c_str(), &theirs) == 0 && ::stat("/proc/self/ns/mnt", &ours) == 0 &&
           same_file(theirs, ours);
}

// The path is looked up in our own mount namespace. Once the file was replaced in place, the
// answer is false for a process still running the old one.
bool exe_is(pid_t pid, const std::string& path) {
    struct stat running {}, file {};
    return ::stat((dir_of(pid) + "/exe").c_str(), &running) == 0 && ::stat(path.c_str(), &file) == 0 &&
           same_file(running, file);
}

// A zombie or kernel thread gives an empty list, not nullopt.
std::optional<std::vector<std::string>> cmdline(pid_t pid) {
    auto bytes = read_all(dir_of(pid) + "/cmdline");
    if (!bytes) return std::nullopt;
    return split_nul(*bytes);
}

std::optional<std::vector<std::string>> environ(pid_t pid) {
    auto bytes = read_all(dir_of(pid) + "/environ");
    if (!bytes) return std::nullopt;
    return split_nul(*bytes);
}

}  // namespace tandrel::backend::linux_::procfs

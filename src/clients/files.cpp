#include "clients/files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <system_error>

#include "core/os/disk_sync.hpp"

namespace tandrel::clients::files {

namespace {

constexpr std::string_view kRestoreExtension = "tandrel.restore.tmp";

// Closes the descriptor (if still open) and removes the temporary file; the
// target was never touched.
core::Result<void> abandon(int& fd, const std::filesystem::path& temporary) {
    if (fd >= 0) ::close(fd);
    fd = -1;
    ::unlink(temporary.c_str());
    return core::err(kReplaceFailed);
}

// Writes every byte, resuming after partial writes and signals. A write that
// accepts nothing would loop forever, so it counts as a failure.
bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool read_all(int fd, std::string& out) {
    char buffer[16384];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return true;
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace

std::filesystem::path temporary_path(const std::filesystem::path& target, std::string_view extension) {
    std::filesystem::path temporary = target;
    temporary.replace_extension("." + std::string(extension));
    return temporary;
}

core::Result<void> write(const std::filesystem::path& path, std::string_view bytes, std::string_view temporary_extension) {
    const std::filesystem::path temporary = temporary_path(path, temporary_extension);
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // Whatever is in the way stays: it may be another writer's file.
    if (fd < 0) return core::err(kCreateTempFailed);

    if (!write_all(fd, bytes) || !core::sync_to_disk(fd)) return abandon(fd, temporary);
    int closed = ::close(fd);
    fd = -1;
    if (closed != 0 || ::rename(temporary.c_str(), path.c_str()) != 0) return abandon(fd, temporary);
    return {};
}

namespace {
// A failed metadata read that proves no file is at the path: none there, a
// dangling or looping link, or a parent that is not a folder.
bool nothing_there(int error) { return error == ENOENT || error == ENOTDIR || error == ELOOP || error == ENAMETOOLONG; }
}  // namespace

std::expected<std::string, int> read_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    std::string bytes;
    const bool ok = read_all(fd, bytes);
    const int error = errno;
    ::close(fd);
    if (!ok) return std::unexpected(error);
    return bytes;
}

core::Result<Snapshot> snapshot(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        if (nothing_there(errno)) return Snapshot{};
        // Taking an unreadable file for an absent one would drop its bytes.
        return core::err(kReadFailed);
    }

    auto bytes = read_file(path);
    if (!bytes) return core::err(kReadFailed);
    return Snapshot{std::move(*bytes)};
}

core::Result<void> restore(const std::filesystem::path& path, const Snapshot& before) {
    if (before) return write(path, *before, kRestoreExtension);
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return nothing_there(errno) ? core::Result<void>{} : core::err(kCleanupFailed);
    if (::unlink(path.c_str()) != 0) return core::err(kCleanupFailed);
    return {};
}

Lock::Lock(Lock&& other) noexcept : in_process_(std::move(other.in_process_)), fd_(other.fd_) { other.fd_ = -1; }

Lock::~Lock() {
    // Closing the descriptor releases the file lock; the mutex follows.
    if (fd_ >= 0) ::close(fd_);
}

core::Result<Lock> lock(const std::filesystem::path& lock_file) {
    // A file lock belongs to its open file description, so threads of one
    // process would each get their own; the mutex queues them first.
    static std::mutex table_mutex;
    static std::map<std::string, std::mutex> mutexes;
    std::mutex* mine;
    {
        std::lock_guard guard(table_mutex);
        mine = &mutexes[lock_file.string()];
    }
    std::unique_lock in_process(*mine);

    int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return core::err(kLockFailed);
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        ::close(fd);
        return core::err(kLockFailed);
    }
    return Lock(std::move(in_process), fd);
}

core::Result<Lock> lock_folder_of(const std::filesystem::path& file, std::string_view no_folder,
                                  std::string_view cannot_create) {
    // The root and an empty path have no folder to hold the file; a bare
    // file name lives in the working directory.
    if (!file.has_relative_path()) return core::err(no_folder);
    const auto dir = file.parent_path();
    if (!dir.empty() && !make_private_directory(dir)) return core::err(cannot_create);
    return lock(dir / kLockName);
}

bool make_private_directory(const std::filesystem::path& dir) {
    std::error_code ec;
    if (auto parent = dir.parent_path(); !parent.empty()) std::filesystem::create_directories(parent, ec);
    if (ec) return false;
    if (::mkdir(dir.c_str(), 0700) == 0) {
        // mkdir applies the umask, which may leave it wider or narrower.
        return ::chmod(dir.c_str(), 0700) == 0;
    }
    if (errno != EEXIST) return false;
    struct stat info {};
    return ::stat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace tandrel::clients::files

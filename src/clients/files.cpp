#include "clients/files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <condition_variable>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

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

// Reads to the end, but never more than kMaxFileBytes: a file that grows
// past it while being read fails with EFBIG.
bool read_all(int fd, std::string& out) {
    char buffer[16384];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return true;
        if (out.size() + static_cast<std::size_t>(n) > kMaxFileBytes) {
            errno = EFBIG;
            return false;
        }
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

// EINVAL for anything but a regular file, EFBIG for one past the bound.
int unfit(const struct stat& info) {
    if (!S_ISREG(info.st_mode)) return EINVAL;
    if (info.st_size < 0 || static_cast<std::uintmax_t>(info.st_size) > kMaxFileBytes) return EFBIG;
    return 0;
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
    // Looked at before it is opened: opening a device or a FIFO can block or
    // do something of its own.
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::unexpected(errno);
    if (int error = unfit(info)) return std::unexpected(error);
    // Whatever was put there since is looked at again through the descriptor.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    int error = ::fstat(fd, &info) == 0 ? unfit(info) : errno;
    std::string bytes;
    if (error == 0) {
        bytes.reserve(static_cast<std::size_t>(info.st_size));
        if (!read_all(fd, bytes)) error = errno;
    }
    ::close(fd);
    if (error != 0) return std::unexpected(error);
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

namespace {
// A file lock belongs to its open file description, so threads of one
// process would each get their own: they queue here first. A flag and a
// condition variable rather than a timed mutex, whose timed wait the thread
// sanitizer cannot follow.
struct InProcess {
    std::mutex mutex;
    std::condition_variable released;
    std::set<std::string> held;
};

InProcess& in_process() {
    static InProcess table;
    return table;
}

bool claim(const std::string& key, std::chrono::steady_clock::time_point deadline) {
    auto& table = in_process();
    std::unique_lock guard(table.mutex);
    if (!table.released.wait_until(guard, deadline, [&] { return !table.held.contains(key); })) return false;
    table.held.insert(key);
    return true;
}

void release(const std::string& key) {
    auto& table = in_process();
    {
        std::lock_guard guard(table.mutex);
        table.held.erase(key);
    }
    table.released.notify_all();
}
}  // namespace

Lock::Lock(Lock&& other) noexcept
    : claim_(std::exchange(other.claim_, {})), fd_(std::exchange(other.fd_, -1)), folder_(std::move(other.folder_)) {}

Lock::~Lock() {
    // Closing the descriptor releases the file lock; this process's hold follows.
    if (fd_ >= 0) ::close(fd_);
    if (!claim_.empty()) release(claim_);
}

core::Result<Lock> lock(const std::filesystem::path& lock_file, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    if (!claim(lock_file.string(), deadline)) return core::err(kLockFailed);
    // Released again by every early return below.
    Lock held(lock_file.string(), lock_file.parent_path());

    // Read-only is enough for flock, so a lock file that is not ours to
    // write (another user's) still serves. Not blocking, not through a link,
    // and only a regular file: a FIFO put there must not hold us up.
    held.fd_ = ::open(lock_file.c_str(), O_RDONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (held.fd_ < 0) return core::err(kLockFailed);
    struct stat info {};
    if (::fstat(held.fd_, &info) != 0 || !S_ISREG(info.st_mode)) return core::err(kLockFailed);
    // Another process's lock is polled for: flock itself has no time limit.
    auto pause = std::chrono::milliseconds(2);
    while (::flock(held.fd_, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        const auto now = std::chrono::steady_clock::now();
        if (errno != EWOULDBLOCK || now >= deadline) return core::err(kLockFailed);
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
    return held;
}

void clear_leftovers(const Lock& held, const std::filesystem::path& target, std::string_view temporary_extension) {
    // Only beside files that this lock guards.
    if (target.parent_path() != held.folder()) return;
    for (auto extension : {temporary_extension, kRestoreExtension}) {
        // unlink never removes a folder; whatever stays makes the write fail.
        ::unlink(temporary_path(target, extension).c_str());
    }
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

#include "clients/files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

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

// Reads to the end, but never more than `most` bytes: a file that grows
// past it while being read fails with EFBIG.
bool read_all(int fd, std::string& out, std::size_t most) {
    char buffer[16384];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return true;
        if (out.size() + static_cast<std::size_t>(n) > most) {
            errno = EFBIG;
            return false;
        }
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

// EINVAL for anything but a regular file, EFBIG for one past the bound.
int unfit(const struct stat& info, std::size_t most) {
    if (!S_ISREG(info.st_mode)) return EINVAL;
    if (info.st_size < 0 || static_cast<std::uintmax_t>(info.st_size) > most) return EFBIG;
    return 0;
}

std::expected<std::string, int> read_bounded(const std::filesystem::path& path, std::size_t most) {
    // Looked at before it is opened: opening a device or a FIFO can block or
    // do something of its own.
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::unexpected(errno);
    if (int error = unfit(info, most)) return std::unexpected(error);
    // Whatever was put there since is looked at again through the descriptor.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    int error = ::fstat(fd, &info) == 0 ? unfit(info, most) : errno;
    std::string bytes;
    if (error == 0) {
        bytes.reserve(static_cast<std::size_t>(info.st_size));
        if (!read_all(fd, bytes, most)) error = errno;
    }
    ::close(fd);
    if (error != 0) return std::unexpected(error);
    return bytes;
}

// The new bytes of `path` under its temporary name, written and synced; the
// temporary file's path, or the message of the step that failed.
core::Result<std::filesystem::path> prepare(const std::filesystem::path& path, std::string_view bytes,
                                            std::string_view temporary_extension) {
    const std::filesystem::path temporary = temporary_path(path, temporary_extension);
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // Whatever is in the way stays: it may be another writer's file.
    if (fd < 0) return core::err(kCreateTempFailed);

    if (!write_all(fd, bytes) || !core::sync_to_disk(fd)) return std::unexpected(abandon(fd, temporary).error());
    if (::close(fd) != 0) {
        fd = -1;
        return std::unexpected(abandon(fd, temporary).error());
    }
    return temporary;
}

}  // namespace

std::filesystem::path temporary_path(const std::filesystem::path& target, std::string_view extension) {
    std::filesystem::path temporary = target;
    temporary.replace_extension("." + std::string(extension));
    return temporary;
}

core::Result<void> write(const std::filesystem::path& path, std::string_view bytes, std::string_view temporary_extension) {
    auto temporary = prepare(path, bytes, temporary_extension);
    if (!temporary) return std::unexpected(temporary.error());
    int fd = -1;
    if (::rename(temporary->c_str(), path.c_str()) != 0) return abandon(fd, *temporary);
    return {};
}

namespace {
// A failed metadata read that proves no file is at the path: none there, a
// dangling or looping link, or a parent that is not a folder.
bool nothing_there(int error) { return error == ENOENT || error == ENOTDIR || error == ELOOP || error == ENAMETOOLONG; }
}  // namespace

std::expected<std::string, int> read_file(const std::filesystem::path& path) {
    return read_bounded(path, kMaxFileBytes);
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

namespace {

constexpr std::string_view kJournalTemporary = "nurelo.journal.tmp";
constexpr std::string_view kJournalMagic = "nurelo-journal 1\n";
// A change made as one unit is a pair today; a journal naming more files
// than this was not written by us.
constexpr std::size_t kMaxJournalFiles = 4;
// Every file at its bound, the folder's path, and the lines around them.
constexpr std::size_t kMaxJournalBytes = kMaxJournalFiles * (kMaxFileBytes + 4096) + 8192;

struct JournalEntry {
    std::string name;  // a file in the journal's folder
    Snapshot before;
};

struct Journal {
    std::string folder;
    std::vector<JournalEntry> entries;
};

// FNV-1a: enough to tell a journal that was cut short or changed from one
// that was written whole.
std::uint64_t checksum(std::string_view bytes) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    return h;
}

std::string hex16(std::uint64_t v) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(16, '0');
    for (int i = 15; i >= 0; --i, v >>= 4) out[static_cast<std::size_t>(i)] = digits[v & 0xF];
    return out;
}

// The folder as a journal names it: absolute, without "." or "..".
std::string folder_key(const std::filesystem::path& folder) {
    std::error_code ec;
    auto p = std::filesystem::absolute(folder.empty() ? std::filesystem::path(".") : folder, ec).lexically_normal();
    if (ec) return {};
    if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
    return p.string();
}

void put_field(std::string& out, std::string_view tag, std::string_view bytes) {
    out.append(tag).append(" ").append(std::to_string(bytes.size())).append("\n").append(bytes).append("\n");
}

std::string encode(const Journal& j) {
    std::string out(kJournalMagic);
    put_field(out, "folder", j.folder);
    out.append("files ").append(std::to_string(j.entries.size())).append("\n");
    for (const auto& e : j.entries) {
        put_field(out, "name", e.name);
        if (e.before) put_field(out, "bytes", *e.before);
        else out.append("absent\n");
    }
    const std::string sum = hex16(checksum(out));
    out.append("sum ").append(sum).append("\n");
    return out;
}

// Reads what encode wrote, exactly; anything else is no journal.
class JournalReader {
public:
    explicit JournalReader(std::string_view text) : text_(text) {}

    bool literal(std::string_view s) {
        if (!text_.substr(at_).starts_with(s)) return false;
        at_ += s.size();
        return true;
    }
    // "TAG N\n": the number, in plain decimal.
    std::optional<std::size_t> count(std::string_view tag) {
        if (!literal(tag) || !literal(" ")) return std::nullopt;
        const char* begin = text_.data() + at_;
        const char* end = text_.data() + text_.size();
        std::size_t n = 0;
        auto [stop, ec] = std::from_chars(begin, end, n);
        if (ec != std::errc{} || stop == begin || (*begin == '0' && stop - begin > 1)) return std::nullopt;
        at_ += static_cast<std::size_t>(stop - begin);
        if (!literal("\n")) return std::nullopt;
        return n;
    }
    // "TAG N\n" then N bytes and "\n".
    std::optional<std::string> field(std::string_view tag) {
        auto n = count(tag);
        if (!n || *n > text_.size() - at_) return std::nullopt;
        std::string bytes(text_.substr(at_, *n));
        at_ += *n;
        if (!literal("\n")) return std::nullopt;
        return bytes;
    }
    std::size_t at() const { return at_; }
    bool at_end() const { return at_ == text_.size(); }

private:
    std::string_view text_;
    std::size_t at_ = 0;
};

// A single name inside the folder, never a way out of it nor our own files.
bool plain_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos && name != kLockName && name != kJournalName &&
           name != kJournalTemporary;
}

std::optional<Journal> decode(std::string_view text) {
    JournalReader in(text);
    Journal j;
    if (!in.literal(kJournalMagic)) return std::nullopt;
    auto folder = in.field("folder");
    if (!folder) return std::nullopt;
    j.folder = std::move(*folder);
    auto files = in.count("files");
    if (!files || *files == 0 || *files > kMaxJournalFiles) return std::nullopt;
    for (std::size_t i = 0; i < *files; ++i) {
        JournalEntry e;
        auto name = in.field("name");
        if (!name || !plain_name(*name)) return std::nullopt;
        for (const auto& other : j.entries)
            if (other.name == *name) return std::nullopt;
        e.name = std::move(*name);
        if (!in.literal("absent\n")) {
            auto bytes = in.field("bytes");
            if (!bytes || bytes->size() > kMaxFileBytes) return std::nullopt;
            e.before = std::move(*bytes);
        }
        j.entries.push_back(std::move(e));
    }
    const std::uint64_t sum = checksum(text.substr(0, in.at()));
    if (!in.literal("sum ") || !in.literal(hex16(sum)) || !in.literal("\n") || !in.at_end()) return std::nullopt;
    return j;
}

// Synced so that a rename or a removal in it outlives a crash of the
// machine; a folder that cannot be synced still holds the change, so the
// outcome is not made to depend on it.
void sync_folder(const std::filesystem::path& folder) {
    int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)core::sync_to_disk(fd);
    ::close(fd);
}

std::filesystem::path in_folder(const Lock& held, std::string_view name) { return held.folder() / name; }

// Beside the journal, named after it and the time, numbered when taken.
std::filesystem::path damaged_path(const Lock& held) {
    const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm utc{};
    ::gmtime_r(&t, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    const std::string base = std::string(kJournalName) + ".damaged-" + stamp;
    auto aside = in_folder(held, base);
    for (int n = 2; n < 1000; ++n) {
        struct stat info {};
        if (::lstat(aside.c_str(), &info) != 0 && errno == ENOENT) break;
        aside = in_folder(held, base + "-" + std::to_string(n));
    }
    return aside;
}

}  // namespace

// Written whole under a temporary name and renamed into place, so that a
// journal in place was always written whole. Private: it holds what the
// files held, credentials among them.
bool write_journal(const Lock& held, std::span<const Change> changes) {
    Journal j{folder_key(held.folder()), {}};
    for (const auto& c : changes) j.entries.push_back({c.target.filename().string(), c.before});
    const std::string text = encode(j);
    const auto temporary = in_folder(held, kJournalTemporary);
    // Under the lock, a temporary journal can only be a dead writer's.
    ::unlink(temporary.c_str());
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool written = ::fchmod(fd, 0600) == 0 && write_all(fd, text) && core::sync_to_disk(fd);
    if (::close(fd) != 0 || !written || ::rename(temporary.c_str(), in_folder(held, kJournalName).c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

core::Result<void> replace_together(const Lock& held, std::span<const Change> changes,
                                    std::string_view temporary_extension, std::string_view rolled_back,
                                    std::string_view rollback_failed) {
    std::vector<std::filesystem::path> temporaries(changes.size());
    auto discard = [&] {
        for (auto& t : temporaries)
            if (!t.empty()) ::unlink(t.c_str());
    };
    auto failed = [&](std::string_view message, std::string_view suffix) {
        return std::unexpected(std::string(message) + std::string(suffix));
    };
    for (std::size_t i = 0; i < changes.size(); ++i) {
        if (!changes[i].bytes) continue;
        auto prepared = prepare(changes[i].target, *changes[i].bytes, temporary_extension);
        if (!prepared) {
            discard();
            return failed(prepared.error(), rolled_back);
        }
        temporaries[i] = std::move(*prepared);
    }
    if (!write_journal(held, changes)) {
        discard();
        return failed(kReplaceFailed, rolled_back);
    }

    // Every target put back that step `upto` and those before it changed.
    auto put_back = [&](std::size_t upto) {
        bool all = true;
        for (std::size_t j = 0; j < upto; ++j) {
            const auto& c = changes[j];
            if (!c.bytes && !c.before) continue;  // removing nothing changed nothing
            if (!restore(c.target, c.before)) all = false;
        }
        return all;
    };
    auto undo = [&](std::string_view message, std::size_t upto) {
        discard();
        if (!put_back(upto)) return failed(message, rollback_failed);  // the journal stays for the next holder
        sync_folder(held.folder());
        ::unlink(in_folder(held, kJournalName).c_str());
        return failed(message, rolled_back);
    };

    // Back to back: nothing but these calls between the first change and the last.
    for (std::size_t i = 0; i < changes.size(); ++i) {
        const auto& c = changes[i];
        if (c.bytes) {
            if (::rename(temporaries[i].c_str(), c.target.c_str()) != 0) return undo(kReplaceFailed, i);
            temporaries[i].clear();
        } else if (::unlink(c.target.c_str()) != 0 && !nothing_there(errno)) {
            return undo(kCleanupFailed, i);
        }
    }
    sync_folder(held.folder());
    // A journal left in place would undo the change at the next lock: the
    // change is undone now instead, and the answer says so.
    if (::unlink(in_folder(held, kJournalName).c_str()) != 0) return undo(kReplaceFailed, changes.size());
    return {};
}

core::Result<void> finish_journal(const Lock& held, DamagedJournal damaged) {
    // One never renamed into place: the change it was for never began.
    ::unlink(in_folder(held, kJournalTemporary).c_str());
    const auto journal = in_folder(held, kJournalName);
    struct stat info {};
    if (::lstat(journal.c_str(), &info) != 0) return nothing_there(errno) ? core::Result<void>{} : core::err(kJournalUnfinished);

    std::expected<std::string, int> text = std::unexpected(EINVAL);
    if (S_ISREG(info.st_mode)) text = read_bounded(journal, kMaxJournalBytes);
    if (!text && text.error() != EINVAL && text.error() != EFBIG) return core::err(kJournalUnfinished);
    auto parsed = text ? decode(*text) : std::nullopt;
    if (!parsed) {
        if (damaged == DamagedJournal::leave) return {};
        // Kept for whoever looks into it, as private as it was meant to be.
        const auto aside = damaged_path(held);
        if (::rename(journal.c_str(), aside.c_str()) == 0 && !S_ISLNK(info.st_mode)) ::chmod(aside.c_str(), 0600);
        return core::err(kJournalDamaged);
    }
    // Copied here with its folder, say: what it names is not in this one.
    if (parsed->folder != folder_key(held.folder())) return {};

    for (const auto& e : parsed->entries) {
        const auto target = in_folder(held, e.name);
        // A restore cut short leaves its temporary file; under the lock it is ours.
        ::unlink(temporary_path(target, kRestoreExtension).c_str());
        // One the change had not reached yet is left exactly as it is (a
        // link stays a link).
        if (auto now = snapshot(target); now && *now == e.before) continue;
        if (!restore(target, e.before)) return core::err(kJournalUnfinished);
    }
    sync_folder(held.folder());
    if (::unlink(journal.c_str()) != 0) return core::err(kJournalUnfinished);
    return {};
}

core::Result<Lock> lock_folder_of(const std::filesystem::path& file, std::string_view no_folder,
                                  std::string_view cannot_create) {
    // The root and an empty path have no folder to hold the file; a bare
    // file name lives in the working directory.
    if (!file.has_relative_path()) return core::err(no_folder);
    const auto dir = file.parent_path();
    if (!dir.empty() && !make_private_directory(dir)) return core::err(cannot_create);
    auto held = lock(dir / kLockName);
    if (!held) return held;
    if (auto finished = finish_journal(*held); !finished) return std::unexpected(finished.error());
    return held;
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

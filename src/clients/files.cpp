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


#include "core/sha256.hpp"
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

namespace {
// A failed metadata read that proves no file is at the path: none there, a
// dangling or looping link, or a parent that is not a folder.
bool nothing_there(int error) { return error == ENOENT || error == ENOTDIR || error == ELOOP || error == ENAMETOOLONG; }

// Where `path` leads, link by link.
struct Followed {
    std::filesystem::path file;  // the file a change replaces (or would create)
    bool linked = false;         // reached through a symbolic link
    int error = 0;               // ENOENT: a link to nothing; ELOOP; EPERM: another user's folder
};

// More than any dotfiles manager chains, as many as the kernel follows.
constexpr int kMostLinks = 40;

Followed follow(const std::filesystem::path& path) {
    std::filesystem::path at = path;
    for (int hop = 0; hop <= kMostLinks; ++hop) {
        struct stat info {};
        if (::lstat(at.c_str(), &info) != 0) {
            const int error = errno;
            // No file where one is looked for: a new one goes there.
            if (hop == 0 && (error == ENOENT || error == ENOTDIR)) return {path, false, 0};
            return {at, hop > 0, error == ENOTDIR ? ENOENT : error};
        }
        if (!S_ISLNK(info.st_mode)) {
            if (hop == 0) return {path, false, 0};
            // The folder the file is replaced in: never another user's.
            struct stat folder {};
            const auto parent = at.parent_path();
            if (::stat(parent.empty() ? "." : parent.c_str(), &folder) != 0) return {at, true, errno};
            if (folder.st_uid != ::geteuid()) return {at, true, EPERM};
            return {at, true, 0};
        }
        // The link's own bytes, however long; a relative one is read from its folder.
        std::string target(256, '\0');
        for (;;) {
            const ssize_t n = ::readlink(at.c_str(), target.data(), target.size());
            if (n < 0) return {at, true, errno};
            if (static_cast<std::size_t>(n) < target.size()) {
                target.resize(static_cast<std::size_t>(n));
                break;
            }
            target.resize(target.size() * 2);
        }
        const std::filesystem::path next(target);
        at = next.is_absolute() ? next : at.parent_path() / next;
    }
    return {at, true, ELOOP};
}
}  // namespace

core::Result<std::filesystem::path> replaced_file(const std::filesystem::path& path) {
    const Followed f = follow(path);
    if (f.error == EPERM) return core::err(kCreateTempFailed);
    if (f.error != 0) return core::err(kReadFailed);
    return f.file;
}

core::Result<void> write(const std::filesystem::path& path, std::string_view bytes, std::string_view temporary_extension) {
    // Nothing is created for a link that leads nowhere or out of our folders.
    const Followed f = follow(path);
    if (f.error != 0) return core::err(kCreateTempFailed);
    auto temporary = prepare(f.file, bytes, temporary_extension);
    if (!temporary) return std::unexpected(temporary.error());
    int fd = -1;
    if (::rename(temporary->c_str(), f.file.c_str()) != 0) return abandon(fd, *temporary);
    return {};
}

std::expected<std::string, int> read_file(const std::filesystem::path& path) {
    auto bytes = read_bounded(path, kMaxFileBytes);
    if (!bytes && (bytes.error() == ENOENT || bytes.error() == ENOTDIR)) {
        // A link to nothing is not a missing file: writing through it would
        // create a file where the link says, wherever that is.
        struct stat info {};
        if (::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) return std::unexpected(EINVAL);
    }
    return bytes;
}

core::Result<Snapshot> snapshot(const std::filesystem::path& path) {
    auto bytes = read_file(path);
    if (bytes) return Snapshot{std::move(*bytes)};
    // Taking an unreadable file (or a link that loops) for an absent one
    // would drop its bytes, or the link.
    if (bytes.error() != ELOOP && nothing_there(bytes.error())) return Snapshot{};
    return core::err(kReadFailed);
}

core::Result<void> restore(const std::filesystem::path& path, const Snapshot& before) {
    if (before) return write(path, *before, kRestoreExtension);
    // Through a link, the file it points to goes and the link stays; never
    // one in a folder a write would not go to.
    const Followed f = follow(path);
    if (f.linked && f.error != 0 && f.error != ENOENT) return core::err(kCleanupFailed);
    const auto& file = f.linked ? f.file : path;
    struct stat info {};
    if (::lstat(file.c_str(), &info) != 0) return nothing_there(errno) ? core::Result<void>{} : core::err(kCleanupFailed);
    if (::unlink(file.c_str()) != 0) return core::err(kCleanupFailed);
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

// Waits for the file lock on `fd`, polling: flock itself has no time limit.
bool hold(int fd, std::chrono::steady_clock::time_point deadline) {
    auto pause = std::chrono::milliseconds(2);
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        const auto now = std::chrono::steady_clock::now();
        if (errno != EWOULDBLOCK || now >= deadline) return false;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
    return true;
}

}  // namespace

Lock::Lock(Lock&& other) noexcept
    : claim_(std::exchange(other.claim_, {})),
      fd_(std::exchange(other.fd_, -1)),
      folder_(std::move(other.folder_)),
      folders_(std::exchange(other.folders_, {})) {}

Lock::~Lock() {
    // Closing a descriptor releases its file lock; this process's hold follows.
    for (auto it = folders_.rbegin(); it != folders_.rend(); ++it) {
        ::close(it->fd);
        release(it->claim);
    }
    if (fd_ >= 0) ::close(fd_);
    if (!claim_.empty()) release(claim_);
}

core::Result<void> Lock::hold_folder(const std::filesystem::path& folder, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    // The folder itself, not a file in it: a dotfiles folder gets nothing
    // of ours, and a read-only one can be held as well.
    int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return core::err(kLockFailed);
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        ::close(fd);
        return core::err(kLockFailed);
    }
    // One folder by any of its names is one lock: a second descriptor's
    // flock would wait for the first.
    const auto device = static_cast<unsigned long long>(info.st_dev), inode = static_cast<unsigned long long>(info.st_ino);
    for (const auto& f : folders_) {
        if (f.device == device && f.inode == inode) {
            ::close(fd);
            return {};
        }
    }
    std::string key = "folder " + std::to_string(device) + ":" + std::to_string(inode);
    if (!claim(key, deadline)) {
        ::close(fd);
        return core::err(kLockFailed);
    }
    if (!hold(fd, deadline)) {
        ::close(fd);
        release(key);
        return core::err(kLockFailed);
    }
    folders_.push_back({std::move(key), fd, device, inode});
    return {};
}

bool Lock::holds_folder_of(const std::filesystem::path& file) const {
    const auto parent = file.parent_path();
    struct stat info {};
    if (::stat(parent.empty() ? "." : parent.c_str(), &info) != 0) return false;
    return std::any_of(folders_.begin(), folders_.end(), [&](const Folder& f) {
        return f.device == static_cast<unsigned long long>(info.st_dev) &&
               f.inode == static_cast<unsigned long long>(info.st_ino);
    });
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
    if (!hold(held.fd_, deadline)) return core::err(kLockFailed);
    return held;
}

void clear_leftovers(const Lock& held, const std::filesystem::path& target, std::string_view temporary_extension) {
    const Followed f = follow(target);
    if (f.error != 0 && f.error != ENOENT) return;
    // Only beside files that this lock guards: in its own folder, or in one
    // it holds (a temporary file elsewhere may be another writer's).
    const bool guarded =
        f.linked ? held.holds_folder_of(f.file) : target.parent_path() == held.folder() || held.holds_folder_of(target);
    if (!guarded) return;
    for (auto extension : {temporary_extension, kRestoreExtension}) {
        // unlink never removes a folder; whatever stays makes the write fail.
        ::unlink(temporary_path(f.file, extension).c_str());
    }
}

namespace {

constexpr std::string_view kJournalTemporary = "nurelo.journal.tmp";
// The first format knew only what each file held before the change.
constexpr std::string_view kJournalMagicBefore = "nurelo-journal 1\n";
constexpr std::string_view kJournalMagic = "nurelo-journal 2\n";
// A change made as one unit is a pair today; a journal naming more files
// than this was not written by us.
constexpr std::size_t kMaxJournalFiles = 4;
// Every file at its bound, the folder's path and the links', and the lines
// around them.
constexpr std::size_t kMaxJournalBytes = kMaxJournalFiles * (kMaxFileBytes + 3 * 4096) + 8192;
constexpr std::size_t kDigestHex = 64;

struct JournalEntry {
    std::string name;  // a file in the journal's folder
    std::string link;  // where its link led, the file the change replaced; empty: not a link
    Snapshot before;
    // What the change left there: the SHA-256 of its bytes, or nothing where
    // it removed the file. Absent from a journal of the first format.
    std::optional<std::optional<std::string>> after;
};

struct Journal {
    std::string folder;
    std::vector<JournalEntry> entries;
};

std::string to_hex(const unsigned char* bytes, std::size_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0xF];
    }
    return out;
}

// SHA-256 in hex: a file that differs from what the change wrote by as
// much as a byte is told apart.
std::string digest(std::string_view bytes) { return core::sha256_hex(bytes); }

// FNV-1a, the first format's check.
std::string fnv_hex(std::string_view bytes) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    unsigned char be[8];
    for (int i = 7; i >= 0; --i, h >>= 8) be[i] = static_cast<unsigned char>(h & 0xFF);
    return to_hex(be, 8);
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

// Always the current format; what is read may be either.
std::optional<std::string> encode(const Journal& j) {
    std::string out(kJournalMagic);
    put_field(out, "folder", j.folder);
    out.append("files ").append(std::to_string(j.entries.size())).append("\n");
    for (const auto& e : j.entries) {
        put_field(out, "name", e.name);
        put_field(out, "link", e.link);
        if (e.before) put_field(out, "bytes", *e.before);
        else out.append("absent\n");
        if (!e.after) return std::nullopt;
        if (!*e.after) out.append("removed\n");
        else if (e.after->value().size() == kDigestHex) out.append("written ").append(**e.after).append("\n");
        else return std::nullopt;
    }
    const std::string sum = digest(out);
    if (sum.empty()) return std::nullopt;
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
    // "TAG HEX\n" with `digits` lowercase hex digits.
    std::optional<std::string> hex(std::string_view tag, std::size_t digits) {
        if (!literal(tag) || !literal(" ") || text_.size() - at_ < digits) return std::nullopt;
        std::string value(text_.substr(at_, digits));
        if (!std::all_of(value.begin(), value.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
            return std::nullopt;
        at_ += digits;
        if (!literal("\n")) return std::nullopt;
        return value;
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
    const bool first_format = in.literal(kJournalMagicBefore);
    if (!first_format && !in.literal(kJournalMagic)) return std::nullopt;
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
        if (!first_format) {
            auto link = in.field("link");
            if (!link || link->find('\0') != std::string::npos) return std::nullopt;
            e.link = std::move(*link);
        }
        if (!in.literal("absent\n")) {
            auto bytes = in.field("bytes");
            if (!bytes || bytes->size() > kMaxFileBytes) return std::nullopt;
            e.before = std::move(*bytes);
        }
        if (!first_format) {
            if (in.literal("removed\n")) {
                e.after.emplace(std::nullopt);
            } else {
                auto written = in.hex("written", kDigestHex);
                if (!written) return std::nullopt;
                e.after.emplace(std::move(*written));
            }
        }
        j.entries.push_back(std::move(e));
    }
    const std::string sum = first_format ? fnv_hex(text.substr(0, in.at())) : digest(text.substr(0, in.at()));
    auto written = in.hex("sum", sum.size());
    if (sum.empty() || !written || *written != sum || !in.at_end()) return std::nullopt;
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

// Each folder once, the lock's own last: the journal in it goes only after
// the files elsewhere are safe.
void sync_folders(const Lock& held, const std::vector<std::filesystem::path>& files) {
    std::set<std::string> done{held.folder().string()};
    for (const auto& f : files)
        if (done.insert(f.parent_path().string()).second) sync_folder(f.parent_path());
    sync_folder(held.folder());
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

// The file a change of `target` writes: through a link, the file it points
// to, which must lie in a folder `held` holds.
std::optional<std::filesystem::path> replaced_under(const Lock& held, const std::filesystem::path& target) {
    const Followed f = follow(target);
    if (f.error != 0) return std::nullopt;
    if (f.linked && !held.holds_folder_of(f.file)) return std::nullopt;
    return f.file;
}

}  // namespace

// Written whole under a temporary name, synced, renamed into place and its
// folder synced, so that a journal in place was always written whole and is
// there before the first file changes. Private: it holds what the files
// held, credentials among them.
bool write_journal(const Lock& held, std::span<const Change> changes) {
    Journal j{folder_key(held.folder()), {}};
    for (const auto& c : changes) {
        const Followed f = follow(c.target);
        if (f.error != 0) return false;
        JournalEntry e{c.target.filename().string(), f.linked ? f.file.string() : std::string(), c.before, {}};
        if (!c.bytes) e.after.emplace(std::nullopt);
        else if (auto sum = digest(*c.bytes); !sum.empty()) e.after.emplace(std::move(sum));
        else return false;
        j.entries.push_back(std::move(e));
    }
    const auto text = encode(j);
    if (!text) return false;
    const auto temporary = in_folder(held, kJournalTemporary);
    // Under the lock, a temporary journal can only be a dead writer's.
    ::unlink(temporary.c_str());
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool written = ::fchmod(fd, 0600) == 0 && write_all(fd, *text) && core::sync_to_disk(fd);
    if (::close(fd) != 0 || !written || ::rename(temporary.c_str(), in_folder(held, kJournalName).c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    sync_folder(held.folder());
    return true;
}

core::Result<void> replace_together(const Lock& held, std::span<const Change> changes,
                                    std::string_view temporary_extension, std::string_view rolled_back,
                                    std::string_view rollback_failed) {
    auto failed = [&](std::string_view message, std::string_view suffix) {
        return std::unexpected(std::string(message) + std::string(suffix));
    };
    // Where each change writes: through a link, the file it points to, so
    // that the link stays.
    std::vector<std::filesystem::path> files;
    for (const auto& c : changes) {
        auto file = replaced_under(held, c.target);
        if (!file) return failed(kCreateTempFailed, rolled_back);
        files.push_back(std::move(*file));
    }
    std::vector<std::filesystem::path> temporaries(changes.size());
    auto discard = [&] {
        for (auto& t : temporaries)
            if (!t.empty()) ::unlink(t.c_str());
    };
    for (std::size_t i = 0; i < changes.size(); ++i) {
        if (!changes[i].bytes) continue;
        auto prepared = prepare(files[i], *changes[i].bytes, temporary_extension);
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
            if (!restore(files[j], c.before)) all = false;
        }
        return all;
    };
    auto remove_journal = [&] {
        const bool removed = ::unlink(in_folder(held, kJournalName).c_str()) == 0;
        sync_folder(held.folder());
        return removed;
    };
    auto undo = [&](std::string_view message, std::size_t upto) {
        discard();
        if (!put_back(upto)) return failed(message, rollback_failed);  // the journal stays for the next holder
        sync_folders(held, files);
        remove_journal();
        return failed(message, rolled_back);
    };

    // Back to back: nothing but these calls between the first change and the last.
    for (std::size_t i = 0; i < changes.size(); ++i) {
        if (changes[i].bytes) {
            if (::rename(temporaries[i].c_str(), files[i].c_str()) != 0) return undo(kReplaceFailed, i);
            temporaries[i].clear();
        } else if (::unlink(files[i].c_str()) != 0 && !nothing_there(errno)) {
            return undo(kCleanupFailed, i);
        }
    }
    sync_folders(held, files);
    // A journal left in place would undo the change at the next lock: the
    // change is undone now instead, and the answer says so.
    if (!remove_journal()) return undo(kReplaceFailed, changes.size());
    return {};
}

namespace {

// What a file named in a journal holds now, against what the change found
// and left there.
enum class Found { before, after, other };

core::Result<Found> compare(const JournalEntry& e, const std::filesystem::path& file) {
    auto now = read_file(file);
    Snapshot held;
    if (now) held = std::move(*now);
    // Not a regular file of ours' size: not what the change left.
    else if (now.error() == EINVAL || now.error() == EFBIG) return Found::other;
    else if (now.error() != ENOENT && now.error() != ENOTDIR) return core::err(kJournalUnfinished);
    if (held == e.before) return Found::before;
    if (!e.after) return Found::other;  // the first format cannot tell the change's bytes from anyone's
    if (!*e.after) return held ? Found::other : Found::after;
    return held && digest(*held) == **e.after ? Found::after : Found::other;
}

// Where the entry's file is now, held, and how it compares; `file` is set
// to the file to put back.
core::Result<Found> look_at(Lock& held, const JournalEntry& e, std::filesystem::path& file) {
    file = in_folder(held, e.name);
    const Followed f = follow(file);
    if (f.error != 0 && f.error != ENOENT) {
        // A loop, or a link out of our folders: never one the change wrote through.
        if (f.error == ELOOP || f.error == EPERM) return Found::other;
        return core::err(kJournalUnfinished);
    }
    // A link made, removed or pointed elsewhere since: not the change's file.
    if (f.linked != !e.link.empty() || (f.linked && f.file.string() != e.link)) return Found::other;
    if (f.linked) {
        file = f.file;
        if (!held.hold_folder(file.parent_path())) {
            struct stat info {};
            const auto parent = file.parent_path();
            return ::stat(parent.empty() ? "." : parent.c_str(), &info) != 0 ? core::Result<Found>(Found::other)
                                                                              : core::err(kJournalUnfinished);
        }
    }
    return compare(e, file);
}

}  // namespace

core::Result<void> finish_journal(Lock& held, DamagedJournal damaged) {
    // One never renamed into place: the change it was for never began.
    ::unlink(in_folder(held, kJournalTemporary).c_str());
    const auto journal = in_folder(held, kJournalName);
    struct stat info {};
    if (::lstat(journal.c_str(), &info) != 0) return nothing_there(errno) ? core::Result<void>{} : core::err(kJournalUnfinished);

    auto set_aside = [&]() -> core::Result<void> {
        if (damaged == DamagedJournal::leave) return {};
        // Kept for whoever looks into it, as private as it was meant to be.
        const auto aside = damaged_path(held);
        if (::rename(journal.c_str(), aside.c_str()) == 0 && !S_ISLNK(info.st_mode)) ::chmod(aside.c_str(), 0600);
        sync_folder(held.folder());
        return core::err(kJournalDamaged);
    };

    std::expected<std::string, int> text = std::unexpected(EINVAL);
    if (S_ISREG(info.st_mode)) text = read_bounded(journal, kMaxJournalBytes);
    if (!text && text.error() != EINVAL && text.error() != EFBIG) return core::err(kJournalUnfinished);
    auto parsed = text ? decode(*text) : std::nullopt;
    if (!parsed) return set_aside();
    // Copied here with its folder, say: what it names is not in this one.
    if (parsed->folder != folder_key(held.folder())) return {};

    // Every file is looked at before any is touched: the pair goes back
    // whole or not at all.
    if (!held.hold_folder(held.folder())) return core::err(kJournalUnfinished);
    std::vector<std::filesystem::path> files(parsed->entries.size());
    std::vector<Found> found;
    for (std::size_t i = 0; i < files.size(); ++i) {
        auto now = look_at(held, parsed->entries[i], files[i]);
        if (!now) return std::unexpected(now.error());
        found.push_back(*now);
    }
    // Written since by someone else (or not knowable, in the first format):
    // theirs, and it stays.
    if (std::find(found.begin(), found.end(), Found::other) != found.end()) return set_aside();

    for (std::size_t i = 0; i < files.size(); ++i) {
        // A restore cut short leaves its temporary file; under the lock it is ours.
        ::unlink(temporary_path(files[i], kRestoreExtension).c_str());
        if (found[i] == Found::after && !restore(files[i], parsed->entries[i].before)) return core::err(kJournalUnfinished);
    }
    sync_folders(held, files);
    if (::unlink(journal.c_str()) != 0) return core::err(kJournalUnfinished);
    sync_folder(held.folder());
    return {};
}

core::Result<Lock> lock_folder_of(std::span<const std::filesystem::path> files, std::string_view no_folder,
                                  std::string_view cannot_create) {
    // The root and an empty path have no folder to hold the file; a bare
    // file name lives in the working directory.
    if (files.empty()) return core::err(no_folder);
    for (const auto& file : files)
        if (!file.has_relative_path() || file.parent_path() != files.front().parent_path()) return core::err(no_folder);
    const auto dir = files.front().parent_path();
    if (!dir.empty() && !make_private_directory(dir)) return core::err(cannot_create);
    auto held = lock(dir / kLockName);
    if (!held) return held;
    // The folders the files are replaced in, in one order for every writer.
    std::vector<std::filesystem::path> folders{dir};
    for (const auto& file : files)
        if (const Followed f = follow(file); f.linked && f.error == 0) folders.push_back(f.file.parent_path());
    std::sort(folders.begin() + 1, folders.end());
    for (const auto& folder : folders)
        if (auto holding = held->hold_folder(folder); !holding) return std::unexpected(holding.error());
    if (auto finished = finish_journal(*held); !finished) return std::unexpected(finished.error());
    return held;
}

core::Result<Lock> lock_folder_of(const std::filesystem::path& file, std::string_view no_folder,
                                  std::string_view cannot_create) {
    return lock_folder_of(std::span<const std::filesystem::path>(&file, 1), no_folder, cannot_create);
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

#pragma once
// Replacing another application's files: an atomic replacement through an
// exclusive temporary file beside the target, and a snapshot/restore pair so
// that several files can be changed as one unit. Every call blocks.
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/message.hpp"

namespace tandrel::clients::files {

inline constexpr std::string_view kCreateTempFailed = "无法创建临时配置文件，请检查文件访问权限。";
inline constexpr std::string_view kReplaceFailed = "无法替换配置文件，请检查文件访问权限后重试。";
inline constexpr std::string_view kReadFailed = "无法读取现有 Codex 配置。";
inline constexpr std::string_view kCleanupFailed = "无法清理未完成的 Codex 配置。";
inline constexpr std::string_view kLockFailed = "无法锁定配置文件，请检查文件访问权限后重试。";

inline constexpr std::string_view kJournalDamaged =
    "上次未完成的配置更改记录已损坏，已另存于配置目录中，未作还原；请检查客户端配置文件后重试。";
inline constexpr std::string_view kJournalUnfinished = "无法完成上次中断的配置更改，请检查客户端配置文件的访问权限。";

// The advisory lock file that guards a client's configuration directory.
inline constexpr std::string_view kLockName = "nurelo.lock";
// Beside it while several files change as one unit: what to put back should
// the change be cut short.
inline constexpr std::string_view kJournalName = "nurelo.journal";

// How long a writer waits for the lock before it answers kLockFailed. A
// holder of ours keeps it for file work (two small reads, two synced
// replacements: milliseconds, a second on a slow disk), which this outlasts
// many times over; only a reset keeps it longer, while the client quits (up
// to 10 s), and a writer that meets one then is told to try again rather
// than kept waiting. A holder that keeps it longer still is stuck or not
// ours: the user gets an answer instead of a wait without end.
inline constexpr std::chrono::milliseconds kLockWait{5000};

// Client files are a few kilobytes; one past this is refused unread, like
// anything that is not a regular file (a FIFO, a device, a folder).
inline constexpr std::size_t kMaxFileBytes = std::size_t{4} << 20;

// What a file held before a change: its bytes, or nothing when it was absent.
using Snapshot = std::optional<std::string>;

// The temporary name for `target`: the extension of the file name replaced by
// `extension` (a name without one gets it appended).
std::filesystem::path temporary_path(const std::filesystem::path& target, std::string_view extension);

// Replaces `path` with exactly `bytes` (through a link, the file it points
// to: replaced_file). The parent directory must exist. The temporary file is
// created exclusively, so a second writer of the same target fails instead
// of mixing its bytes in; a leftover temporary file is never removed here.
core::Result<void> write(const std::filesystem::path& path, std::string_view bytes, std::string_view temporary_extension);

// The whole file; on failure, the errno of the step that failed. Only a
// regular file (through links) of at most kMaxFileBytes is read: anything
// else fails with EINVAL (not a regular file, a link that points at
// nothing) or EFBIG (too large), and is never opened in a way that could
// block.
std::expected<std::string, int> read_file(const std::filesystem::path& path);

// What the file holds, or nothing when no file is there. A link that
// dangles or loops is not "no file": it answers kReadFailed.
core::Result<Snapshot> snapshot(const std::filesystem::path& path);

// Puts a snapshot back: rewrites the bytes through a temporary name of its
// own, or deletes the file when it was absent (through a link, the file it
// points to).
core::Result<void> restore(const std::filesystem::path& path, const Snapshot& before);

// The file a change of `path` replaces: `path` itself, or, when it is a
// symbolic link (a dotfiles folder's, say), the file at the end of its
// links, which is replaced in its own folder so that the link stays. A link
// that dangles or loops answers kReadFailed; one into a folder of another
// user kCreateTempFailed: nothing of ours is created there.
core::Result<std::filesystem::path> replaced_file(const std::filesystem::path& path);

// One writer of a configuration at a time, among the threads of this process
// and among processes: held from the snapshot to the end of any rollback.
// The lock file lives in the client's own folder, where its journal is and
// where every command of that client and the start of the program look.
// A change also holds every folder it writes in (hold_folder): the folder
// itself is locked, so that nothing of ours is ever created in a dotfiles
// folder or a read-only one, and writers that reach one folder from
// different client folders (through links, or one directly) keep out of
// each other's temporary files.
class Lock {
public:
    Lock(Lock&& other) noexcept;
    Lock& operator=(Lock&&) = delete;
    Lock(const Lock&) = delete;
    ~Lock();

    // The folder of the lock file: the client's own.
    const std::filesystem::path& folder() const { return folder_; }

    // Keeps other writers out of `folder` as well, waiting at most `wait`
    // (then kLockFailed); one already held is held once.
    core::Result<void> hold_folder(const std::filesystem::path& folder, std::chrono::milliseconds wait = kLockWait);
    // Whether hold_folder holds the folder of `file`.
    bool holds_folder_of(const std::filesystem::path& file) const;

private:
    friend core::Result<Lock> lock(const std::filesystem::path& lock_file, std::chrono::milliseconds wait);
    Lock(std::string claim, std::filesystem::path folder) : claim_(std::move(claim)), folder_(std::move(folder)) {}

    struct Folder {
        std::string claim;
        int fd;
        unsigned long long device, inode;
    };

    std::string claim_;  // this process's hold on the lock file; empty once moved from
    int fd_ = -1;
    std::filesystem::path folder_;
    std::vector<Folder> folders_;
};

// Takes the lock on `lock_file`, creating it (mode 0600) when missing, and
// waits at most `wait` for other holders: then kLockFailed. The file stays
// afterwards: removing it would let a waiter and a newcomer hold two
// different locks. It is opened for reading only; that is all flock needs.
core::Result<Lock> lock(const std::filesystem::path& lock_file, std::chrono::milliseconds wait = kLockWait);

// Under the lock, a temporary file of ours beside `target` (its name for
// `temporary_extension`, or the one restore writes through) can only be what
// a writer that died left behind: it is removed, so that it does not stand
// in the way of the next replacement. Through a link that is beside the file
// it points to, when the lock holds that folder. Anything that cannot be
// removed stays, and that replacement fails as before.
void clear_leftovers(const Lock& held, const std::filesystem::path& target, std::string_view temporary_extension);

// One file of a change made as one unit: its new bytes (none removes it)
// and what it held before.
struct Change {
    std::filesystem::path target;
    std::optional<std::string> bytes;
    Snapshot before;
};

// Changes every target in `changes` (all in the folder of `held`'s lock
// file; through a link, the file it points to, in a folder `held` holds) as
// one unit. Every new file is written and synced under its temporary name
// first; then a journal (kJournalName, in the lock's folder) of what each
// file held before and what the change writes is written and synced; then
// the targets are renamed or removed back to back, their folders are
// synced, and the journal goes, its folder synced again. A process killed on
// the way leaves the journal, and the next holder of the lock puts back
// every target that still holds what the change wrote (finish_journal). A
// failure answers its step's message followed by `rolled_back` once every
// target is as before, or by `rollback_failed` when one could not be put
// back; the journal then stays, so the next holder tries again.
core::Result<void> replace_together(const Lock& held, std::span<const Change> changes,
                                    std::string_view temporary_extension, std::string_view rolled_back,
                                    std::string_view rollback_failed);

// The journal of `changes` in `held`'s folder (as replace_together writes it
// before its first rename): for each file its name, where its link led,
// what it held before and the SHA-256 of its new bytes (or that it goes);
// written whole under a temporary name, synced, renamed into place, mode
// 0600, its folder synced. False when any step fails; nothing of it stays
// then.
bool write_journal(const Lock& held, std::span<const Change> changes);

// What finish_journal does with a journal it cannot read.
enum class DamagedJournal {
    keep_aside,  // renamed to kJournalName + ".damaged-<time>", private, and reported
    leave,       // left where it is, for the next command to report
};

// A journal left in `held`'s folder by a change that was cut short. When
// every file it names holds either what it held before the change or what
// the change wrote (missing, where the change removed it), each one the
// change reached is put back as it was before, and the journal is removed.
// A file with anything else in it was written since, by someone else: then
// nothing is put back, not even in part, and the journal is treated as a
// damaged one. One written for another folder is left alone. One that is
// damaged or truncated is never applied (`damaged` says what becomes of
// it); kept aside, it answers kJournalDamaged. A file that cannot be read or
// put back answers kJournalUnfinished, and the journal stays. A journal of
// the first format, which knows only what the files held before, is removed
// while every file still holds that, and is damaged otherwise.
core::Result<void> finish_journal(Lock& held, DamagedJournal damaged = DamagedJournal::keep_aside);

// Makes the folder that holds `file` (as make_private_directory does) and
// takes the lock kept in it, holds the folder of the file it replaces
// (replaced_file), then finishes a journal found there (finish_journal).
// Fails with `no_folder` when the path names no file in a folder, with
// `cannot_create` when the folder cannot be made.
core::Result<Lock> lock_folder_of(const std::filesystem::path& file, std::string_view no_folder,
                                  std::string_view cannot_create);
// The same for files that change as one unit, all in one folder.
core::Result<Lock> lock_folder_of(std::span<const std::filesystem::path> files, std::string_view no_folder,
                                  std::string_view cannot_create);

// Creates `dir` with its missing ancestors. `dir` itself, when created here,
// is private (0700) whatever the umask; an existing one keeps its mode.
bool make_private_directory(const std::filesystem::path& dir);

}  // namespace tandrel::clients::files

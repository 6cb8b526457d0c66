#include "clients/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdint>
#include <set>
#include <thread>
#include <vector>

#include "files_sandbox.hpp"

namespace tandrel::test::files_test {
namespace {

using namespace clients;
using namespace clients::files;

using namespace std::string_literals;
using test::FileSizeLimit;
using test::mode_of;
using test::put_file;
using test::read_file;
using test::Sandbox;
using test::tree;
using test::Tree;

// The temporary name stays in the target's own directory, which a rename needs in order not to
// cross file systems. Just the last extension gives way: archive.tar.gz becomes
// archive.tar.tandrel.tmp, while noext, having none, gets the whole suffix appended.
TEST(TemporaryPath, ReplacesTheLastExtensionOrAppendsOne) {
    struct Case {
        const char* target;
        const char* extension;
        const char* temporary;
    } cases[] = {
        {"/h/.codex/config.toml", "tandrel.tmp", "/h/.codex/config.tandrel.tmp"},
        {"/h/.codex/auth.json", "tandrel.tmp", "/h/.codex/auth.tandrel.tmp"},
        {"/h/.codex/config.toml", "tandrel.restore.tmp", "/h/.codex/config.tandrel.restore.tmp"},
        {"/h/.claude/settings.json", "nurelo.tmp", "/h/.claude/settings.nurelo.tmp"},
        {"/h/archive.tar.gz", "tandrel.tmp", "/h/archive.tar.tandrel.tmp"},
        {"/h/noext", "tandrel.tmp", "/h/noext.tandrel.tmp"},
    };
    for (const auto& c : cases) EXPECT_EQ(temporary_path(c.target, c.extension), c.temporary) << c.target;
}

class Write : public ::testing::Test {
protected:
    // Must stay the first member: the paths below are initialised from its home, and members are
    // built in the order of declaration.
    Sandbox box;
    std::filesystem::path target = box.home() / "config.toml";
    std::filesystem::path temporary = box.home() / "config.tandrel.tmp";
};

TEST_F(Write, CreatesAMissingFileWithMode0600) {
    ASSERT_TRUE(write(target, "a = 1\n", "tandrel.tmp"));
    // Comparing the whole tree also proves that the temporary file was renamed away rather than
    // copied and left.
    EXPECT_EQ(tree(box.home()), (Tree{{"config.toml", "file:a = 1\n"}}));
    EXPECT_EQ(mode_of(target), 0600u);
}

TEST_F(Write, ReplacesA0644FileWithA0600OneOnANewInode) {
    put_file(target, "old contents that are longer\n", 0644);
    // The inode tells replacement from rewriting in place. The old file still exists while the new
    // one is being written, so the two numbers must differ after a rename, whereas truncating and
    // refilling the old file would keep its number and its 0644 mode.
    struct stat before {};
    ::stat(target.c_str(), &before);

    ASSERT_TRUE(write(target, "new\n", "tandrel.tmp"));
    struct stat after {};
    ::stat(target.c_str(), &after);
    EXPECT_EQ(read_file(target), "new\n");
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_NE(before.st_ino, after.st_ino);
}

TEST_F(Write, ZeroBytesLeaveAnEmptyFile) {
    put_file(target, "something");
    ASSERT_TRUE(write(target, "", "tandrel.tmp"));
    // An entry of "file:" with nothing after it is an existing empty file; a missing file would
    // have no entry at all.
    EXPECT_EQ(tree(box.home()), (Tree{{"config.toml", "file:"}}));
}

// A dotfiles manager's link stays; the file it points to is replaced in its
// own folder, through a temporary file there, at the end of a chain too.
TEST_F(Write, ReplacesTheFileALinkPointsToAndKeepsTheLink) {
    put_file(box.home() / "real" / "config.toml", "the user's file\n");
    std::filesystem::create_symlink("real/config.toml", box.home() / "step");
    std::filesystem::create_symlink("step", target);

    ASSERT_TRUE(write(target, "replaced\n", "tandrel.tmp"));
    EXPECT_EQ(tree(box.home()), (Tree{{"config.toml", "link:step"},
                                      {"real", "dir"},
                                      {"real/config.toml", "file:replaced\n"},
                                      {"step", "link:real/config.toml"}}));
    EXPECT_EQ(mode_of(box.home() / "real" / "config.toml"), 0600u);

    // A leftover beside the file it points to is in the way there, not beside the link.
    put_file(box.home() / "real" / "config.tandrel.tmp", "half");
    EXPECT_EQ(write(target, "again\n", "tandrel.tmp"), core::err(kCreateTempFailed));
    EXPECT_EQ(*read_file(box.home() / "real" / "config.toml"), "replaced\n");
}

// A link that leads nowhere, round in a circle, or into another user's
// folder: nothing is written, and the link stays.
TEST_F(Write, RefusesALinkItCannotFollowSafely) {
    const auto other = box.home() / "other";
    put_file(other / "config.toml", "theirs\n");
    ASSERT_EQ(::chown(other.c_str(), 4242, 4242), 0);
    struct Case {
        const char* name;
        const char* link;
        std::string_view replaced;  // replaced_file's message
    } cases[] = {
        {"dangling", "nowhere/config.toml", kReadFailed},
        {"looping", "config.toml", kReadFailed},
        {"another user's folder", "other/config.toml", kCreateTempFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(target);
        std::filesystem::create_symlink(c.link, target);
        EXPECT_EQ(replaced_file(target), core::err(c.replaced));
        EXPECT_EQ(write(target, "x", "tandrel.tmp"), core::err(kCreateTempFailed));
        auto before = snapshot(target);
        EXPECT_EQ(before ? std::string("<read>") : before.error(),
                  c.replaced == kReadFailed ? std::string(kReadFailed) : "<read>");
        EXPECT_EQ(tree(box.home()), (Tree{{"config.toml", std::string("link:") + c.link},
                                          {"other", "dir"},
                                          {"other/config.toml", "file:theirs\n"}}));
    }
}

TEST_F(Write, FailuresLeaveTheTargetAsItWas) {
    // The first three cases put something at the temporary name; even a dangling link blocks its
    // creation, and the obstacle must survive because it may belong to another writer. In the last
    // two the temporary file does get created, so the error is kReplaceFailed and the unchanged
    // tree shows that it was cleaned up.
    struct Case {
        const char* name;
        Tree before;
        // The replacement text is 26 bytes long, so a limit of 8 stops it after the temporary file
        // has been created but before all of it is written.
        rlim_t size_limit;  // 0: none
        std::string_view message;
    } cases[] = {
        {"leftover temporary file", {{"config.toml", "file:old\n"}, {"config.tandrel.tmp", "file:half"}}, 0,
         kCreateTempFailed},
        {"directory at the temporary name", {{"config.toml", "file:old\n"}, {"config.tandrel.tmp", "dir"}}, 0,
         kCreateTempFailed},
        {"dangling link at the temporary name",
         {{"config.toml", "file:old\n"}, {"config.tandrel.tmp", "link:nowhere"}}, 0, kCreateTempFailed},
        {"write cut short", {{"config.toml", "file:old\n"}}, 8, kReplaceFailed},
        {"directory at the target", {{"config.toml", "dir"}, {"config.toml/inside", "file:x"}}, 0, kReplaceFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Hides the fixture's box so that each case starts from an empty home.
        Sandbox box;
        test::lay_out(box.home(), c.before);
        core::Result<void> written;
        {
            // The limit applies to the whole process, so it must end with this block, before the
            // checks read the tree and gtest prints anything. An empty optional leaves the limit
            // untouched for cases with size_limit 0.
            std::optional<FileSizeLimit> limit;
            if (c.size_limit) limit.emplace(c.size_limit);
            written = write(box.home() / "config.toml", "a longer replacement text\n", "tandrel.tmp");
        }
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error(), c.message);
        EXPECT_EQ(tree(box.home()), c.before);
    }
}

// write does not create parent directories: the home stays empty, and the error is that of the
// temporary file, the first thing that cannot be made.
TEST_F(Write, AMissingParentFailsAtTheTemporaryFile) {
    auto written = write(box.home() / "absent" / "config.toml", "x", "tandrel.tmp");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), kCreateTempFailed);
    EXPECT_EQ(tree(box.home()), Tree{});
}

// Writers of one file at once: every reader sees one complete version, and a
// writer that meets another's temporary file fails cleanly.
TEST_F(Write, ConcurrentWritersNeverMixTheirBytes) {
    constexpr int kWriters = 4;
    std::vector<std::string> versions;
    // Each version is 1 MiB (1 << 20 bytes) of a single letter, 'a' to 'd'. Any blend of two
    // versions, or a shortened one, is therefore missing from the set `whole`, and the size gives
    // readers time to meet a write in progress.
    for (int i = 0; i < kWriters; ++i) versions.emplace_back(1 << 20, static_cast<char>('a' + i));
    put_file(target, versions[0]);
    const std::set<std::string> whole(versions.begin(), versions.end());

    std::atomic<bool> done{false};
    std::atomic<int> collisions{0}, mixtures{0};
    std::thread reader([&] {
        while (!done) {
            auto seen = read_file(target);
            // A missing file counts as a mixture too, so the target may not vanish even for a
            // moment between two versions.
            if (!seen || !whole.count(*seen)) ++mixtures;
        }
    });
    std::vector<std::thread> writers;
    for (int i = 0; i < kWriters; ++i) {
        // The index is captured by value because the loop goes on changing it while the thread
        // runs; the versions are shared but only read.
        writers.emplace_back([&, i] {
            for (int round = 0; round < 25; ++round) {
                auto written = write(target, versions[i], "tandrel.tmp");
                if (written) continue;
                // All writers use one temporary name, so losing the race to create it is the
                // expected failure. The loser gives up that round and does not retry.
                if (written.error() == kCreateTempFailed) ++collisions;
                else ++mixtures;  // any other failure is wrong here
            }
        });
    }
    for (auto& w : writers) w.join();
    // Set after the writers have been joined, so the reader watches for as long as they run.
    done = true;
    reader.join();

    EXPECT_EQ(mixtures, 0);
    // Without at least one collision among the 100 writes, the run would not have shown that the
    // writers overlapped.
    EXPECT_GT(collisions, 0);
    EXPECT_TRUE(whole.count(read_file(target).value_or("")));
    EXPECT_EQ(tree(box.home()).size(), 1u) << "no temporary file left behind";
}

TEST(Snapshot, TakesBytesOrAbsence) {
    Sandbox box;
    auto h = box.home();
    put_file(h / "file", "bytes\0with nul"s);
    put_file(h / "empty", "");
    std::filesystem::create_symlink("file", h / "link");
    std::filesystem::create_symlink("nowhere", h / "dangling");
    std::filesystem::create_symlink("loop", h / "loop");
    put_file(h / "plain", "x");
    std::filesystem::create_directories(h / "dir");

    struct Case {
        const char* path;
        core::Result<Snapshot> expected;
    } cases[] = {
        {"file", Snapshot{"bytes\0with nul"s}},
        {"empty", Snapshot{""}},
        {"link", Snapshot{"bytes\0with nul"s}},
        {"missing", Snapshot{}},
        // Not "no file": a write would replace the link or create a file where it points.
        {"dangling", core::err(kReadFailed)},
        {"loop", core::err(kReadFailed)},
        {"plain/below", Snapshot{}},  // metadata unreadable: not a directory
        {"dir", core::err(kReadFailed)},
    };
    for (const auto& c : cases) EXPECT_EQ(snapshot(h / c.path), c.expected) << c.path;
}

// The inverse of snapshot: an empty Snapshot asks for the path to be gone, a filled one for its
// bytes to be back.
TEST(Restore, PutsBytesBackOrRemovesWhatAppeared) {
    Sandbox box;
    auto h = box.home();

    // Nothing there and nothing expected: nothing happens.
    EXPECT_TRUE(restore(h / "config.toml", Snapshot{}));
    EXPECT_EQ(tree(h), Tree{});

    // A file that should not be there is deleted.
    put_file(h / "config.toml", "new");
    EXPECT_TRUE(restore(h / "config.toml", Snapshot{}));
    EXPECT_EQ(tree(h), Tree{});

    // Bytes go back through their own temporary name, past a leftover of the
    // failed write.
    put_file(h / "config.toml", "new");
    put_file(h / "config.tandrel.tmp", "leftover");
    EXPECT_TRUE(restore(h / "config.toml", Snapshot{"old\n"}));
    EXPECT_EQ(tree(h), (Tree{{"config.toml", "file:old\n"}, {"config.tandrel.tmp", "file:leftover"}}));
}

TEST(Restore, ReportsWhatItCannotUndo) {
    Sandbox box;
    auto h = box.home();
    // The directory is empty, so a general remove call would succeed on it. restore must refuse
    // instead, and the tree at the end shows the directory still in place.
    std::filesystem::create_directories(h / "config.toml");
    EXPECT_EQ(restore(h / "config.toml", Snapshot{}), core::err(kCleanupFailed));

    put_file(h / "auth.json", "new");
    // Here the leftover sits at the name restore itself uses, auth.tandrel.restore.tmp. It is
    // neither overwritten nor deleted, so the restore fails and auth.json keeps "new".
    put_file(h / "auth.tandrel.restore.tmp", "leftover");
    EXPECT_EQ(restore(h / "auth.json", Snapshot{"old"}), core::err(kCreateTempFailed));
    EXPECT_EQ(tree(h), (Tree{{"auth.json", "file:new"},
                             {"auth.tandrel.restore.tmp", "file:leftover"},
                             {"config.toml", "dir"}}));
}

// Whether another process could take the file lock on `path` right now.
bool free_for_another_process(const std::filesystem::path& path) {
    // flock belongs to an open file description, so the child opens the path afresh; a descriptor
    // inherited over the fork would share the parent's lock and prove nothing. _exit skips
    // destructors and exit handlers, which would otherwise act on the parent's sandbox from the
    // child.
    pid_t child = ::fork();
    if (child == 0) {
        int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        ::_exit(fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(Lock, HoldsOffOtherThreadsAndProcessesUntilReleased) {
    Sandbox box;
    const auto path = box.home() / "nurelo.lock";
    std::atomic<bool> second_holds{false};
    std::thread second;
    {
        auto held = lock(path);
        ASSERT_TRUE(held);
        EXPECT_EQ(read_file(path), "");
        EXPECT_EQ(mode_of(path), 0600u);
        EXPECT_FALSE(free_for_another_process(path));

        second = std::thread([&] {
            auto again = lock(path);
            second_holds = again.has_value();
        });
        // Gives the second thread time to get in, should the lock wrongly let it. The flag is
        // atomic because both threads touch it without other ordering.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(second_holds) << "a second thread got in while the lock was held";
    }
    // Joined after the block has released `held`; joining inside it would wait for a thread that
    // is itself waiting for this lock.
    second.join();
    EXPECT_TRUE(second_holds);
    EXPECT_TRUE(free_for_another_process(path));
    EXPECT_TRUE(std::filesystem::exists(path)) << "the lock file stays for the next writer";
}

TEST(Lock, FailsWithAMessageWhereNoLockFileCanBe) {
    Sandbox box;
    std::filesystem::create_symlink("elsewhere", box.home() / "link.lock");
    std::filesystem::create_directories(box.home() / "dir.lock");
    for (auto name : {"missing/nurelo.lock", "link.lock", "dir.lock"}) {
        auto held = lock(box.home() / name);
        EXPECT_EQ(held ? "<held>" : held.error(), std::string(kLockFailed)) << name;
    }
    // Creating a lock file through the dangling link would have made its target, so the absence of
    // "elsewhere" shows that the link was not followed.
    EXPECT_FALSE(std::filesystem::exists(box.home() / "elsewhere"));
}

// Whether another process could hold `folder` right now (as hold_folder does).
bool folder_free_for_another_process(const std::filesystem::path& folder) {
    pid_t child = ::fork();
    if (child == 0) {
        int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::_exit(fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Writers that reach one dotfiles folder from two client folders keep out
// of each other there, and leave nothing of theirs in it.
TEST(Lock, HoldsAFolderAChangeWritesInWithoutAFileInIt) {
    Sandbox box;
    const auto dotfiles = box.home() / "dotfiles", a = box.home() / "a", b = box.home() / "b";
    for (const auto& d : {dotfiles, a, b}) std::filesystem::create_directories(d);
    std::filesystem::create_directory_symlink(dotfiles, box.home() / "also-dotfiles");
    {
        auto first = lock(a / std::string(kLockName));
        ASSERT_TRUE(first);
        ASSERT_TRUE(first->hold_folder(dotfiles));
        // The same folder by another name is the same hold, at once.
        ASSERT_TRUE(first->hold_folder(box.home() / "also-dotfiles", std::chrono::milliseconds(0)));
        EXPECT_TRUE(first->holds_folder_of(box.home() / "also-dotfiles" / "config.toml"));
        EXPECT_FALSE(first->holds_folder_of(b / "config.toml"));
        EXPECT_FALSE(folder_free_for_another_process(dotfiles));

        auto second = lock(b / std::string(kLockName));
        ASSERT_TRUE(second);
        EXPECT_EQ(second->hold_folder(dotfiles, std::chrono::milliseconds(50)), core::err(kLockFailed));
    }
    EXPECT_TRUE(folder_free_for_another_process(dotfiles));
    EXPECT_EQ(tree(dotfiles), Tree{});
}

// Only a regular file (or a link to one) of at most kMaxFileBytes is read;
// anything else is refused without blocking and without reading it whole.
TEST(ReadFile, RefusesWhatIsNotASmallRegularFile) {
    Sandbox box;
    auto h = box.home();
    // Nothing ever opens the other end of this FIFO, so an ordinary blocking open for reading
    // would hang the test.
    ASSERT_EQ(::mkfifo((h / "fifo").c_str(), 0600), 0);
    std::filesystem::create_symlink("/dev/zero", h / "zero");
    std::filesystem::create_symlink("fifo", h / "fifo-link");
    put_file(h / "largest", "");
    // The two sizes mark the boundary: exactly kMaxFileBytes is read whole, one byte more gives
    // EFBIG. Resizing sets the length without writing the contents out.
    std::filesystem::resize_file(h / "largest", kMaxFileBytes);
    put_file(h / "too-large", "");
    std::filesystem::resize_file(h / "too-large", kMaxFileBytes + 1);
    std::filesystem::create_directories(h / "dir");

    struct Case {
        const char* path;
        int error;  // 0: read whole
    } cases[] = {
        {"fifo", EINVAL}, {"fifo-link", EINVAL}, {"zero", EINVAL},   {"dir", EINVAL},
        {"too-large", EFBIG}, {"largest", 0},    {"missing", ENOENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // Qualified because the using-declaration at the top makes a plain read_file mean the test
        // helper, which has no size limit and gives no error number.
        auto read = files::read_file(h / c.path);
        if (c.error == 0) {
            ASSERT_TRUE(read);
            EXPECT_EQ(read->size(), kMaxFileBytes);
            EXPECT_EQ(snapshot(h / c.path), core::Result<Snapshot>(Snapshot{*read}));
        } else {
            EXPECT_EQ(read ? 0 : read.error(), c.error);
            // A missing file is the exception: reading it fails with ENOENT, but a snapshot of it
            // succeeds and records absence.
            if (c.error != ENOENT) {
                EXPECT_EQ(snapshot(h / c.path), core::err(kReadFailed));
            }
        }
    }
}

// A child that takes the file lock on `path` and keeps it until killed.
pid_t hold_in_another_process(const std::filesystem::path& path) {
    int ready[2];
    if (::pipe(ready) != 0) return -1;
    pid_t child = ::fork();
    if (child == 0) {
        int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
        // The byte is sent only once flock has succeeded, so the parent cannot go on before the
        // lock is really taken.
        if (fd >= 0 && ::flock(fd, LOCK_EX) == 0) (void)!::write(ready[1], "x", 1);
        // The child keeps its descriptor open and with it the lock; the kernel releases both when
        // the process is killed. The loop is there because pause returns after a handled signal.
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char c;
    // The parent has closed its own write end by now, so a child that dies early gives a read of 0
    // here instead of a wait without end.
    const bool held = ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
    if (!held) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        return -1;
    }
    return child;
}

// Every wait for the lock ends: a holder in another thread or another
// process that does not let go gets the lock message after the bound.
TEST(Lock, GivesUpAfterItsBoundWithTheLockMessage) {
    Sandbox box;
    const auto path = box.home() / "nurelo.lock";
    const auto bound = std::chrono::milliseconds(300);
    // Returns the lock's message, or "<held>", with the time the attempt took. A lock taken here
    // is released as the lambda returns, so one call does not get in the way of the next.
    auto timed = [&] {
        const auto start = std::chrono::steady_clock::now();
        auto held = lock(path, bound);
        return std::pair{held ? std::string("<held>") : held.error(), std::chrono::steady_clock::now() - start};
    };

    pid_t holder = hold_in_another_process(path);
    ASSERT_GT(holder, 0);
    auto [message, waited] = timed();
    EXPECT_EQ(message, kLockFailed);
    EXPECT_GE(waited, bound);
    // With a bound of 300 ms the wait has to end between 300 and 2300 ms; the two extra seconds
    // allow for a busy machine.
    EXPECT_LT(waited, bound + std::chrono::seconds(2));
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    // The holder has been killed and reaped by now, so its lock is gone and the same call
    // succeeds.
    EXPECT_EQ(timed().first, "<held>");

    {
        auto held = lock(path);
        ASSERT_TRUE(held);
        std::pair<std::string, std::chrono::steady_clock::duration> other;
        // The thread is joined while `held` still lives, so its own bound is what ends its wait.
        std::thread([&] { other = timed(); }).join();
        EXPECT_EQ(other.first, kLockFailed);
        EXPECT_GE(other.second, bound);
    }
    EXPECT_LE(kLockWait, std::chrono::seconds(10)) << "a few seconds at most";
}

// flock needs only read access: a lock file that another user owns and
// only lets others read still serves, and a FIFO in its place is refused at
// once instead of blocking the open.
TEST(Lock, NeedsOnlyReadAccessAndNeverBlocksOnAFifo) {
    Sandbox box;
    // A folder that the unprivileged user can pass through.
    const auto shared = box.root() / "shared";
    std::filesystem::create_directories(shared);
    // Walks from the shared folder up to the root, opening directories that others cannot pass
    // through: 0700 | 0055 gives 0755. The prefix test keeps the change inside the sandbox, since
    // a parent of box.root() is shorter than that path and cannot start with it.
    for (auto p = shared; p != p.root_path() && p.has_relative_path(); p = p.parent_path()) {
        struct stat info {};
        if (::stat(p.c_str(), &info) == 0 && (info.st_mode & 0001) == 0 && p.string().starts_with(box.root().string()))
            ::chmod(p.c_str(), info.st_mode | 0055);
    }
    const auto path = shared / "nurelo.lock";
    put_file(path, "", 0644);
    pid_t child = ::fork();
    if (child == 0) {
        // The group has to change first, because a process that has given up its privileged user
        // may no longer change its group. Exit code 2 marks a failed switch, apart from 1 for a
        // refused lock.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        ::_exit(lock(path, std::chrono::milliseconds(500)) ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // Skipping returns from the test, so the FIFO check below runs just where the switch of user
    // worked.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 2) GTEST_SKIP() << "cannot become another user here";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;

    ASSERT_EQ(::mkfifo((box.home() / "fifo.lock").c_str(), 0600), 0);
    auto held = lock(box.home() / "fifo.lock", std::chrono::milliseconds(100));
    EXPECT_EQ(held ? "<held>" : held.error(), std::string(kLockFailed));
}

TEST(MakePrivateDirectory, CreatesItPrivateWhateverTheUmaskAndLeavesAnExistingOneAlone) {
    // A directory made with mode 0777 would come out as 0777, 0755 and 0700 under these masks; the
    // result here must be 0700 each time.
    for (mode_t mask : {0000, 0022, 0077}) {
        SCOPED_TRACE(mask);
        Sandbox box;
        // The umask belongs to the whole process, so it is put back before the ASSERT, which could
        // leave the test early.
        mode_t old = ::umask(mask);
        bool made = make_private_directory(box.home() / "a" / "b" / ".codex");
        ::umask(old);
        ASSERT_TRUE(made);
        EXPECT_EQ(mode_of(box.home() / "a" / "b" / ".codex"), 0700u);
    }

    Sandbox box;
    std::filesystem::create_directories(box.home() / "shared");
    ::chmod((box.home() / "shared").c_str(), 0755);
    EXPECT_TRUE(make_private_directory(box.home() / "shared"));
    EXPECT_EQ(mode_of(box.home() / "shared"), 0755u);

    put_file(box.home() / "file", "x");
    // A regular file is refused both as the directory itself and as a parent on the way to it.
    EXPECT_FALSE(make_private_directory(box.home() / "file"));
    EXPECT_FALSE(make_private_directory(box.home() / "file" / "below"));
}

// A change of a pair cut short: the journal that replace_together writes
// before its first rename, and the targets as a kill left them. The next
// holder of the lock puts both back as they were before.
class Journal : public ::testing::Test {
protected:
    Sandbox box;
    std::filesystem::path dir = box.home() / "client";
    std::filesystem::path auth = dir / "auth.json";
    std::filesystem::path config = dir / "config.toml";
    std::filesystem::path journal = dir / std::string(kJournalName);

    // The pair held `auth_before` (none: absent) and "old = 1"; its journal
    // is written as replace_together writes it, for a change that writes
    // `auth_after` (none: removes auth.json) and "new = 1".
    void begin_change(const Snapshot& auth_before, const Snapshot& auth_after = Snapshot{"new-auth"}) {
        std::filesystem::create_directories(dir);
        if (auth_before) put_file(auth, *auth_before, 0600);
        put_file(config, "old = 1\n");
        auto held = lock(dir / std::string(kLockName));
        ASSERT_TRUE(held);
        const Change pair[] = {{auth, auth_after, auth_before}, {config, "new = 1\n", Snapshot{"old = 1\n"}}};
        ASSERT_TRUE(write_journal(*held, pair));
    }
    // auth.json and config.toml as they are now; none where absent.
    void lay(const Snapshot& auth_now, const Snapshot& config_now) {
        std::filesystem::remove(auth);
        std::filesystem::remove(config);
        if (auth_now) put_file(auth, *auth_now, 0600);
        if (config_now) put_file(config, *config_now);
    }
    core::Result<Lock> next_holder() { return lock_folder_of(config, "no folder", "cannot create"); }
    std::vector<std::filesystem::path> kept_aside() {
        std::vector<std::filesystem::path> found;
        for (const auto& e : std::filesystem::directory_iterator(dir))
            if (e.path().filename().string().starts_with("nurelo.journal.damaged-")) found.push_back(e.path());
        return found;
    }
};

TEST_F(Journal, IsPrivateAndPutsBothFilesBackWhereverTheKillCameBetweenTheRenames) {
    struct Case {
        const char* name;
        Snapshot auth_before;
        Snapshot auth_after_kill;
        const char* config_after_kill;
        Tree after;
    } cases[] = {
        {"killed before the first rename", "old-auth", "old-auth", "old = 1\n",
         {{"auth.json", "file:old-auth"}, {"config.toml", "file:old = 1\n"}}},
        {"killed between the renames", "old-auth", "new-auth", "old = 1\n",
         {{"auth.json", "file:old-auth"}, {"config.toml", "file:old = 1\n"}}},
        {"killed before the journal was removed", "old-auth", "new-auth", "new = 1\n",
         {{"auth.json", "file:old-auth"}, {"config.toml", "file:old = 1\n"}}},
        {"auth.json absent before", std::nullopt, "new-auth", "old = 1\n", {{"config.toml", "file:old = 1\n"}}},
        {"auth.json absent before, killed before the journal was removed", std::nullopt, "new-auth", "new = 1\n",
         {{"config.toml", "file:old = 1\n"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir);
        begin_change(c.auth_before);
        EXPECT_EQ(mode_of(journal), 0600u);
        if (c.auth_after_kill) put_file(auth, *c.auth_after_kill, 0600);
        put_file(config, c.config_after_kill);
        // Leftovers of the killed writer and of a restore cut short.
        put_file(dir / "config.tandrel.tmp", "new = 1\n");
        put_file(dir / "auth.tandrel.restore.tmp", "half");
        put_file(dir / "nurelo.journal.tmp", "half");

        auto held = next_holder();
        ASSERT_TRUE(held) << held.error();
        Tree after = c.after;
        after["config.tandrel.tmp"] = "file:new = 1\n";  // the writer's own clears it under the lock
        EXPECT_EQ(tree(dir), after);
    }
}

// A file the change had not reached yet is not rewritten: a link to a
// dotfile stays that link.
TEST_F(Journal, LeavesAFileTheChangeHadNotReachedAsItWas) {
    std::filesystem::create_directories(dir);
    put_file(box.home() / "dotfiles-config", "old = 1\n");
    std::filesystem::create_symlink(box.home() / "dotfiles-config", config);
    put_file(auth, "old-auth", 0600);
    {
        // The block releases the lock before next_holder asks for it.
        auto held = lock(dir / std::string(kLockName));
        ASSERT_TRUE(held);
        const Change pair[] = {{auth, "new-auth", Snapshot{"old-auth"}}, {config, "new = 1\n", Snapshot{"old = 1\n"}}};
        ASSERT_TRUE(write_journal(*held, pair));
    }
    put_file(auth, "new-auth", 0600);  // killed between the renames
    ASSERT_TRUE(next_holder());
    EXPECT_EQ(*read_file(auth), "old-auth");
    // Bytes alone could not show the difference: a needless restore would put a regular file with
    // the same contents in the link's place.
    EXPECT_TRUE(std::filesystem::is_symlink(config));
    EXPECT_EQ(*read_file(box.home() / "dotfiles-config"), "old = 1\n");
}

// A change that removed auth.json (a reset) and was killed once both files
// were changed: auth.json missing is what the change left, and comes back.
TEST_F(Journal, PutsBackAFileTheChangeRemoved) {
    begin_change(Snapshot{"old-auth"}, std::nullopt);
    lay(std::nullopt, "new = 1\n");
    ASSERT_TRUE(next_holder());
    EXPECT_EQ(tree(dir), (Tree{{"auth.json", "file:old-auth"}, {"config.toml", "file:old = 1\n"}}));
}

// The journal of a change killed before its journal was removed, and files
// that someone wrote since (the user signing in again, a table added): any
// file that holds neither what it held before nor what the change wrote is
// theirs. Nothing is put back then, not even the other file, and the journal
// is set aside as a damaged one is; at start it is left for the next
// command to report.
TEST_F(Journal, NeverPutsBackWhatWasWrittenSince) {
    struct Case {
        const char* name;
        Snapshot auth_after;  // what the change wrote; none: it removed auth.json
        Snapshot auth_now;
        Snapshot config_now;
    } cases[] = {
        {"both written anew", "new-auth", "user-auth", "new = 1\n[projects.x]\n"},
        {"config.toml written anew, auth.json as the change left it", "new-auth", "new-auth", "user = 1\n"},
        {"killed before the first rename, then auth.json written anew", "new-auth", "user-auth", "old = 1\n"},
        {"auth.json deleted since", "new-auth", std::nullopt, "new = 1\n"},
        {"auth.json made again where the change removed it", std::nullopt, "user-auth", "new = 1\n"},
        {"auth.json emptied", "new-auth", "", "new = 1\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir);
        begin_change(Snapshot{"old-auth"}, c.auth_after);
        lay(c.auth_now, c.config_now);
        Tree theirs = tree(dir);
        theirs.erase(std::string(kJournalName));

        // At start: nothing changes, and the journal waits for a command.
        {
            auto held = lock(dir / std::string(kLockName));
            ASSERT_TRUE(held);
            EXPECT_TRUE(finish_journal(*held, DamagedJournal::leave));
        }
        EXPECT_TRUE(std::filesystem::exists(journal));
        Tree now = tree(dir);
        now.erase(std::string(kJournalName));
        EXPECT_EQ(now, theirs);

        // The next command reports it once, kept aside, and goes on after.
        auto held = next_holder();
        ASSERT_FALSE(held);
        EXPECT_EQ(held.error(), kJournalDamaged);
        EXPECT_EQ(kept_aside().size(), 1u);
        now = tree(dir);
        for (const auto& aside : kept_aside()) now.erase(aside.filename().string());
        EXPECT_EQ(now, theirs);
        EXPECT_TRUE(next_holder());
    }
}

// A file the change wrote through a link: put back through it, and only
// while the link still leads to that file.
TEST_F(Journal, FollowsTheLinkTheChangeWroteThrough) {
    const auto dotfiles = box.home() / "dotfiles";
    for (bool repointed : {false, true}) {
        SCOPED_TRACE(repointed ? "the link pointed elsewhere since" : "the link as it was");
        std::filesystem::remove_all(dir);
        std::filesystem::remove_all(dotfiles);
        std::filesystem::create_directories(dir);
        put_file(dotfiles / "codex.toml", "old = 1\n");
        put_file(dotfiles / "copy.toml", "new = 1\n");
        std::filesystem::create_symlink("../dotfiles/codex.toml", config);
        put_file(auth, "old-auth", 0600);
        {
            auto held = lock_folder_of(config, "no folder", "cannot create");
            ASSERT_TRUE(held);
            const Change pair[] = {{auth, "new-auth", Snapshot{"old-auth"}},
                                   {config, "new = 1\n", Snapshot{"old = 1\n"}}};
            ASSERT_TRUE(write_journal(*held, pair));
        }
        // Killed before the journal was removed.
        put_file(auth, "new-auth", 0600);
        put_file(dotfiles / "codex.toml", "new = 1\n");
        if (repointed) {
            std::filesystem::remove(config);
            std::filesystem::create_symlink("../dotfiles/copy.toml", config);
        }
        auto held = next_holder();
        EXPECT_EQ(held ? "<held>" : held.error(), repointed ? std::string(kJournalDamaged) : "<held>");
        EXPECT_EQ(std::filesystem::read_symlink(config),
                  repointed ? "../dotfiles/copy.toml" : "../dotfiles/codex.toml");
        EXPECT_EQ(*read_file(auth), repointed ? "new-auth" : "old-auth");
        EXPECT_EQ(*read_file(dotfiles / "codex.toml"), repointed ? "new = 1\n" : "old = 1\n");
        EXPECT_EQ(tree(dotfiles).size(), 2u) << "nothing of ours in the dotfiles folder";
    }
}

// A journal of the previous version knows what the files held before, not
// what the change wrote: it is removed while the files still hold what it
// knows, and set aside otherwise, never applied.
TEST_F(Journal, OfTheFirstFormatIsAppliedOnlyWhereNothingChanged) {
    auto field = [](std::string_view tag, std::string_view bytes) {
        return std::string(tag) + " " + std::to_string(bytes.size()) + "\n" + std::string(bytes) + "\n";
    };
    std::string body = "nurelo-journal 1\n" + field("folder", dir.string()) + "files 2\n" + field("name", "auth.json") +
                       field("bytes", "old-auth") + field("name", "config.toml") + field("bytes", "old = 1\n");
    // Its check, FNV-1a in 16 hex digits.
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char ch : body) h = (h ^ ch) * 0x100000001b3ULL;
    char sum[17];
    std::snprintf(sum, sizeof sum, "%016llx", static_cast<unsigned long long>(h));
    const std::string old_journal = body + "sum " + sum + "\n";

    struct Case {
        const char* name;
        Snapshot auth_now;
        std::string_view message;  // empty: removed quietly
    } cases[] = {
        {"nothing changed yet", "old-auth", ""},
        {"auth.json differs: the change's or anyone's", "new-auth", kJournalDamaged},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        lay(c.auth_now, "old = 1\n");
        put_file(journal, old_journal, 0600);
        auto held = next_holder();
        EXPECT_EQ(held ? "" : held.error(), c.message);
        EXPECT_EQ(*read_file(auth), *c.auth_now);
        EXPECT_EQ(*read_file(config), "old = 1\n");
        EXPECT_FALSE(std::filesystem::exists(journal));
        EXPECT_EQ(kept_aside().size(), c.message.empty() ? 0u : 1u);
    }
}

TEST_F(Journal, ThatIsDamagedIsKeptAsidePrivateAndReportedAndNeverAppliedInPart) {
    begin_change(Snapshot{"old-auth"});
    const std::string whole = *read_file(journal);
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"cut in half", whole.substr(0, whole.size() / 2)},
        {"one byte short", whole.substr(0, whole.size() - 1)},
        {"one byte changed", [&] {
             std::string b = whole;
             // Turns "old-auth" into "Old-auth" without changing the length, so comparing sizes
             // would not notice; the contents themselves have to be verified.
             b[b.find("old-auth")] = 'O';
             return b;
         }()},
        {"a byte too many", whole + "x"},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the copy from the previous case, so that the count of exactly one below holds for
        // this case alone.
        for (const auto& aside : kept_aside()) std::filesystem::remove(aside);
        // The wide mode is deliberate: the copy kept aside must come out as 0600, because a
        // journal carries file contents such as those of auth.json.
        put_file(journal, c.bytes, 0644);
        put_file(auth, "new-auth", 0600);  // the mixed pair stays as found
        auto held = next_holder();
        ASSERT_FALSE(held);
        EXPECT_EQ(held.error(), kJournalDamaged);
        EXPECT_EQ(*read_file(auth), "new-auth");
        EXPECT_EQ(*read_file(config), "old = 1\n");
        EXPECT_FALSE(std::filesystem::exists(journal));
        auto aside = kept_aside();
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(*read_file(aside[0]), c.bytes);
        EXPECT_EQ(mode_of(aside[0]), 0600u);
        // Reported once: the next command goes on.
        EXPECT_TRUE(next_holder());
    }
}

TEST_F(Journal, NamingAFileOutsideItsFolderIsDamaged) {
    std::filesystem::create_directories(dir);
    put_file(box.home() / "outside", "mine");
    auto held = lock(dir / std::string(kLockName));
    ASSERT_TRUE(held);
    // Taken as text, this path lies directly in the folder, yet it names the parent. Its empty
    // Snapshot would ask recovery to remove that parent; write_journal accepts the entry, and the
    // refusal comes on reading it back.
    const Change escape[] = {{dir / "..", "x", Snapshot{}}};
    ASSERT_TRUE(write_journal(*held, escape));
    // Assigning an error destroys the Lock that `held` contained and so releases it, without
    // needing a block.
    held = core::err("released");
    EXPECT_EQ(next_holder().error(), kJournalDamaged);
    EXPECT_EQ(*read_file(box.home() / "outside"), "mine");
    EXPECT_TRUE(std::filesystem::is_directory(dir));
}

TEST_F(Journal, OfAnotherFolderIsLeftAlone) {
    begin_change(Snapshot{"old-auth"});
    // The folder copied with its journal: what the journal names lies elsewhere.
    const auto copy = box.home() / "copy";
    std::filesystem::copy(dir, copy);
    // Applying the copied journal here would turn this back into "old-auth", so finding "new-auth"
    // afterwards shows that it was not used.
    put_file(copy / "auth.json", "new-auth", 0600);
    ASSERT_TRUE(lock_folder_of(copy / "config.toml", "no folder", "cannot create"));
    EXPECT_EQ(*read_file(copy / "auth.json"), "new-auth");
    EXPECT_TRUE(std::filesystem::exists(copy / std::string(kJournalName)));
}

TEST_F(Journal, DamagedCanBeLeftForTheNextCommandToReport) {
    std::filesystem::create_directories(dir);
    put_file(journal, "nurelo-journal 1\n");
    {
        auto held = lock(dir / std::string(kLockName));
        ASSERT_TRUE(held);
        // With DamagedJournal::leave the call succeeds and the journal stays where it is, so the
        // next holder is the one to report it.
        EXPECT_TRUE(finish_journal(*held, DamagedJournal::leave));
    }
    EXPECT_TRUE(std::filesystem::exists(journal));
    EXPECT_EQ(next_holder().error(), kJournalDamaged);
}

TEST_F(Journal, ReplaceTogetherLeavesNoneBehind) {
    begin_change(Snapshot{"old-auth"});
    // The returned lock is a temporary that ends with this statement, so the next call can take it
    // again.
    ASSERT_TRUE(next_holder());  // the journal above is finished first
    auto held = next_holder();
    ASSERT_TRUE(held);
    // No new contents for auth.json means that the change deletes it, which is why the final tree
    // holds config.toml alone.
    const Change pair[] = {{auth, std::nullopt, Snapshot{"old-auth"}}, {config, "new = 1\n", Snapshot{"old = 1\n"}}};
    ASSERT_TRUE(replace_together(*held, pair, "tandrel.tmp", " rolled back", " not rolled back"));
    EXPECT_EQ(tree(dir), (Tree{{"config.toml", "file:new = 1\n"}}));
}

}  // namespace
}  // namespace tandrel::test::files_test

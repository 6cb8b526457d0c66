// The Linux workspace with real processes of the stand-in client, installed
// with its desktop entry into a temporary XDG_DATA_HOME.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <list>
#include <optional>
#include <sstream>
#include <set>
#include <thread>
#include <variant>

#include "clients/platform/platform.hpp"
#include "core/proc_stat.hpp"
#include "platform_texts.hpp"
#include "support/temporary_home.hpp"

extern char** environ;

namespace tandrel::clients::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::os::InstalledApp;
using core::os::Instance;
using core::os::make_system_workspace;
using core::os::Workspace;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kNotInstalled =
    "未找到 Codex / ChatGPT 工作客户端，请先安装 Linux 版 Codex 客户端并打开一次。";
constexpr std::string_view kNoPath = "无法读取 Linux 客户端安装位置。";
constexpr std::string_view kUnavailable = "客户端安装位置不可用，请重新安装后重试。";
constexpr std::string_view kIncomplete = "客户端安装不完整，请重新安装后重试。";
constexpr std::string_view kUnmatchable = "无法安全识别客户端进程（启动项的运行方式不受支持），未做任何更改。";
constexpr std::string_view kOpenFailed = "系统未能启动客户端，请从应用程序菜单手动打开 ChatGPT / Codex。";

constexpr const char* kMarker = "PLATFORM_TEST_ROOT";

// The system workspace on a clock that moves 100 ms per sleep while real time
// moves only a little, so the 5 s and 10 s limits pass quickly; real processes
// still get real time to react.
struct FastClockWorkspace final : Workspace {
    std::unique_ptr<Workspace> real = make_system_workspace();
    Clock::duration elapsed{};

    std::expected<std::shared_ptr<const InstalledApp>, core::os::LookupFailure> installed_app(
        std::string_view id) override {
        return real->installed_app(id);
    }
    std::string_view helper_folder() const override { return real->helper_folder(); }
    std::vector<Instance> running_applications(const InstalledApp& app) override {
        return real->running_applications(app);
    }
    core::os::OpenOutcome open_application(const InstalledApp& app) override { return real->open_application(app); }
    const core::os::Wording& wording() const override { return real->wording(); }
    Clock::time_point now() override { return Clock::time_point{} + elapsed; }
    void sleep_for(std::chrono::milliseconds d) override {
        elapsed += d;
        std::this_thread::sleep_for(20ms);
    }
};

std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

bool gone_or_zombie(pid_t pid) {
    const auto st = core::proc_stat(pid);
    return !st || st->state == 'Z' || st->state == 'X';
}

// The parent's pid; 0 once the process is gone.
pid_t parent_pid(pid_t pid) {
    const auto st = core::proc_stat(pid);
    return st ? st->parent : 0;
}

bool has_child(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    std::string first;
    return static_cast<bool>(in >> first);
}

// True once `done` holds, checked for up to 5 s of real time.
template <class F>
bool eventually(F done) {
    const auto deadline = Clock::now() + 5s;
    while (!done()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// The process has set SIGTERM to be ignored.
bool ignores_term(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("SigIgn:")) return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1;
    return false;
}

// The process holds a whole-file lock (the client's single-instance lock).
bool holds_lock(pid_t pid) {
    std::ifstream in("/proc/locks");
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string n, kind, mode, access, owner;
        fields >> n >> kind >> mode >> access >> owner;
        if (kind == "FLOCK" && owner == std::to_string(pid)) return true;
    }
    return false;
}

class LinuxClient : public ::testing::Test {
protected:
    void SetUp() override {
        // Orphans of the client (its helper, once the client is killed) come to
        // us, so TearDown can reap them rather than leave zombies behind.
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        world_.emplace("platform-test");
        root_ = world_->root();
        data_ = world_->data();
        for (const auto& [name, value] : world_->env()) env_.emplace_back(name, value);
        env_.emplace_back("XDG_DATA_DIRS", (root_ / "no-system-data").string());
        // Inherited by everything the tests start, so TearDown finds it all.
        env_.emplace_back(kMarker, root_.string());
    }

    void TearDown() override {
        kill_marked();
        for (pid_t pid : children_) kill(pid, SIGKILL);
        // Everything of ours has been killed: reap until no child is left.
        const auto deadline = Clock::now() + 5s;
        for (;;) {
            const pid_t r = waitpid(-1, nullptr, WNOHANG);
            if (r > 0) continue;
            if (r < 0 || Clock::now() > deadline) break;
            std::this_thread::sleep_for(10ms);
        }
        env_.clear();
        world_.reset();
    }

    // Every process that carries this test's marker, whatever it runs now.
    void kill_marked() {
        const std::string needle = std::string(kMarker) + "=" + root_.string();
        std::error_code ec;
        for (auto it = fs::directory_iterator("/proc", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
            const auto& entry = *it;
            const std::string name = entry.path().filename();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            const pid_t pid = std::stoi(name);
            if (pid == getpid()) continue;
            // Copied as a whole buffer: a process ending during the read
            // fails the stream instead of throwing.
            std::ifstream env(entry.path() / "environ", std::ios::binary);
            std::ostringstream vars;
            vars << env.rdbuf();
            if (vars.str().find(needle + '\0') != std::string::npos) kill(pid, SIGKILL);
        }
    }

    // tools/fake-client/install.sh DATA_HOME ARGS...; returns the Exec path.
    std::string install(const std::vector<std::string>& args = {}) {
        std::string cmd = quote(FAKE_CLIENT_INSTALL) + " " + quote(data_.string()) + " --binary " + quote(FAKE_CLIENT_BIN);
        for (const auto& a : args) cmd += " " + quote(a);
        cmd += " > " + quote((root_ / "install.out").string());
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
        std::ifstream out(root_ / "install.out");
        std::string exec;
        std::getline(out, exec);
        return exec;
    }

    fs::path entry_file() const { return data_ / "applications/com.openai.codex.desktop"; }
    fs::path client_dir() const { return data_ / "fake-client"; }

    void write_entry(const std::string& body) {
        fs::create_directories(entry_file().parent_path());
        std::ofstream(entry_file()) << "[Desktop Entry]\nName=Codex\n" << body;
    }

    // Starts a program directly, as if the user had opened it.
    pid_t spawn(const std::string& program, std::vector<std::string> args = {}) {
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        EXPECT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ), 0);
        children_.push_back(pid);
        return pid;
    }

    // Waits (real time) until `count` instances of the client are listed.
    std::vector<Instance> wait_for_instances(Workspace& ws, const InstalledApp& client, std::size_t count) {
        const auto deadline = Clock::now() + 5s;
        for (;;) {
            auto found = running_clients(ws, client);
            if (found.size() >= count || Clock::now() > deadline) return found;
            std::this_thread::sleep_for(20ms);
        }
    }

    std::optional<test::TemporaryHome> world_;
    std::list<test::ScopedEnv> env_;  // HOME, the XDG data directories and the marker
    fs::path root_;
    fs::path data_;
    std::vector<pid_t> children_;
};

TEST_F(LinuxClient, FindsTheInstalledClientFolder) {
    install();
    auto ws = make_system_workspace();
    const auto found = find_client(*ws);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ((*found)->path, client_dir().string());
}

TEST_F(LinuxClient, BrokenInstallationsHaveTheirMessages) {
    install();
    const std::string exe = (client_dir() / "fake-client").string();
    const std::string app = "Type=Application\n";
    fs::create_directories(root_ / "a-folder");
    fs::create_directory_symlink(root_ / "nowhere", root_ / "dangling");
    const struct {
        const char* what;
        std::string entry;  // empty: no entry at all
        std::string_view message;
    } cases[] = {
        {"no entry", "", kNotInstalled},
        {"hidden entry", app + "Exec=" + exe + "\nHidden=true\n", kNotInstalled},
        {"not an application", "Type=Link\nExec=" + exe + "\n", kNotInstalled},
        {"TryExec not found", app + "TryExec=no-such-program-here\nExec=" + exe + "\n", kNotInstalled},
        {"no Exec", app + "Comment=none\n", kNoPath},
        {"empty Exec", app + "Exec=\n", kNoPath},
        {"unbalanced quote", app + "Exec=\"" + exe + "\n", kNoPath},
        {"not on the search path", app + "Exec=no-such-program-here --x\n", kNoPath},
        {"relative program", app + "Exec=bin/fake-client\n", kNoPath},
        {"folder missing", app + "Exec=" + (root_ / "nowhere/fake-client").string() + "\n", kUnavailable},
        {"folder is a dangling link", app + "Exec=" + (root_ / "dangling/fake-client").string() + "\n", kUnavailable},
        {"executable missing", app + "Exec=" + (client_dir() / "missing").string() + "\n", kIncomplete},
        {"executable is a folder", app + "Exec=" + (root_ / "a-folder").string() + "\n", kIncomplete},
    };
    auto ws = make_system_workspace();
    for (const auto& c : cases) {
        if (c.entry.empty())
            fs::remove(entry_file());
        else
            write_entry(c.entry);
        const auto found = find_client(*ws);
        ASSERT_FALSE(found) << c.what;
        EXPECT_EQ(found.error(), c.message) << c.what;
    }

    // Installed by the script, then broken.
    install();
    fs::permissions(exe, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(find_client(*ws).error(), kIncomplete) << "not executable";
    fs::remove(exe);
    EXPECT_EQ(find_client(*ws).error(), kIncomplete) << "removed";
}

// Interpreters and launchers are looked through to what actually runs; what
// cannot be told apart from other processes is refused.
TEST_F(LinuxClient, ExecLinesAreResolvedToWhatRuns) {
    install();
    const fs::path app = root_ / "app";
    fs::create_directories(app);
    std::ofstream(app / "client.sh") << "exec sleep 1000\n";
    std::ofstream(app / "wrapper") << "#!/bin/sh -e\nexec sleep 1000\n";
    fs::permissions(app / "wrapper", fs::perms::owner_all);
    std::ofstream(app / "client.awk") << "#!/usr/bin/awk -f\nBEGIN { exit }\n";
    fs::permissions(app / "client.awk", fs::perms::owner_all);
    const std::string exe = (client_dir() / "fake-client").string();
    const std::string entry = "Type=Application\nExec=";
    const struct {
        std::string exec;
        std::variant<fs::path, std::string_view> outcome;  // the client folder, or the message
    } cases[] = {
        {exe + " %U", client_dir()},
        {"env -i FOO=1 -u BAR -- " + exe, client_dir()},
        {"nice -n 5 setsid -f nohup " + exe, client_dir()},
        {"/bin/sh " + (app / "client.sh").string(), app},
        {"env sh -e -o posix " + (app / "client.sh").string() + " --flag", app},
        {(app / "wrapper").string(), app},
        {"sh client.sh\nPath=" + app.string(), app},
        {"env -S '" + exe + "'", kUnmatchable},
        {"sh -c " + exe, kUnmatchable},
        {"sh -ec " + exe, kUnmatchable},
        {"sh", kUnmatchable},
        {"sh client.sh", kUnmatchable},
        {"perl -e 1", kUnmatchable},
        {"timeout 5 " + exe, kUnmatchable},
        // Runners no table lists, and a script of other programs handed the client.
        {"/usr/bin/time -o /dev/null " + exe, kUnmatchable},
        {"xvfb-run -a " + exe, kUnmatchable},
        {(app / "client.awk").string(), kUnmatchable},
        {"sh " + (app / "missing.sh").string(), kIncomplete},
        {"sh " + (root_ / "nowhere/client.sh").string(), kUnavailable},
    };
    auto ws = make_system_workspace();
    for (const auto& c : cases) {
        write_entry(entry + c.exec + "\n");
        const auto found = find_client(*ws);
        if (const auto* folder = std::get_if<fs::path>(&c.outcome)) {
            ASSERT_TRUE(found) << c.exec << ": " << found.error();
            EXPECT_EQ((*found)->path, folder->string()) << c.exec;
        } else {
            ASSERT_FALSE(found) << c.exec;
            EXPECT_EQ(found.error(), std::get<std::string_view>(c.outcome)) << c.exec;
        }
    }
}

// A program beside the client in its folder is not its helper unless the
// client started it.
TEST_F(LinuxClient, OnlyTheClientsFamilyIsListed) {
    install({"--config", "helper"});
    auto ws = make_system_workspace();
    const auto client = find_client(*ws);
    ASSERT_TRUE(client) << client.error();
    const pid_t bystander = spawn(client_dir() / "fake-client-helper", {"--as-helper"});
    const pid_t main = spawn(client_dir() / "fake-client");
    const auto instances = wait_for_instances(*ws, **client, 2);
    ASSERT_EQ(instances.size(), 2u);
    EXPECT_EQ(instances[0]->process_identifier(), main);
    EXPECT_EQ(instances[0]->bundle_identifier(), kBundleId);
    EXPECT_NE(instances[1]->process_identifier(), bystander);
    EXPECT_EQ(instances[1]->bundle_identifier(), "");
    EXPECT_EQ(running_clients(*ws, **client).size(), 2u);
}

// An interpreter entry: the interpreter running the entry's script is the
// client, named by an absolute path or through a link; the same interpreter
// on another script is not, and neither is a run that names the script
// relative to the folder it is in (where it started is not known, and where
// it is now proves nothing). A fork of an instance (here a subshell, which
// looks just like its parent) is one of its helpers, not another instance.
TEST_F(LinuxClient, InterpreterInstancesAreKnownByTheirScript) {
    const fs::path app = root_ / "app";
    fs::create_directories(app);
    std::ofstream(app / "client.sh") << "(while :; do sleep 1; done) &\nwhile :; do sleep 1; done\n";
    std::ofstream(app / "other.sh") << "while :; do sleep 1; done\n";
    fs::create_directory_symlink(app, root_ / "link");
    write_entry("Type=Application\nExec=/bin/sh " + (app / "client.sh").string() + "\n");
    auto ws = make_system_workspace();
    const auto client = find_client(*ws);
    ASSERT_TRUE(client) << client.error();
    EXPECT_EQ((*client)->path, app.string());

    const pid_t absolute = spawn("/bin/sh", {(app / "client.sh").string()});
    const pid_t relative = spawn("/bin/sh", {"-c", "cd " + quote(app.string()) + " && exec /bin/sh -e ./client.sh"});
    const pid_t linked = spawn("/bin/sh", {(root_ / "link/client.sh").string()});
    const pid_t other = spawn("/bin/sh", {(app / "other.sh").string()});
    ASSERT_TRUE(eventually([&] { return has_child(absolute) && has_child(relative) && has_child(linked); }));
    const auto instances = running_clients(*ws, **client);
    std::set<std::int64_t> mains;
    std::vector<pid_t> helpers;
    for (const auto& i : instances) {
        if (i->bundle_identifier() == kBundleId) mains.insert(i->process_identifier());
        else helpers.push_back(static_cast<pid_t>(i->process_identifier()));
    }
    EXPECT_EQ(mains, (std::set<std::int64_t>{absolute, linked}));
    // Every instance's subshell is listed, as a helper of that instance.
    std::set<std::int64_t> with_fork;
    for (pid_t helper : helpers) {
        pid_t up = parent_pid(helper);
        while (up > 1 && !mains.contains(up)) up = parent_pid(up);
        EXPECT_GT(up, 1) << helper << " is not a descendant of an instance";
        with_fork.insert(up);
    }
    EXPECT_EQ(with_fork, mains);
    EXPECT_FALSE(mains.contains(other));

    // Stopping the client ends its forks too; none is left to pass for an
    // instance once its parent is gone.
    ASSERT_TRUE(stop_client(*ws, **client));
    for (pid_t helper : helpers) EXPECT_TRUE(gone_or_zombie(helper)) << helper;
    EXPECT_FALSE(gone_or_zombie(other));
    EXPECT_FALSE(gone_or_zombie(relative));
}

TEST_F(LinuxClient, InstalledThroughALinkIsFoundUnderItsResolvedPath) {
    const std::string exec = install({"--link", (root_ / "Codex").string()});
    ASSERT_EQ(exec, (root_ / "Codex/fake-client").string());
    auto ws = make_system_workspace();
    const auto found = find_client(*ws);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ((*found)->path, client_dir().string());

    // Started through the link, still an instance and still the main one.
    const pid_t pid = spawn(exec);
    const auto instances = wait_for_instances(*ws, **found, 1);
    ASSERT_EQ(instances.size(), 1u);
    EXPECT_EQ(instances[0]->process_identifier(), pid);
    EXPECT_EQ(instances[0]->bundle_identifier(), kBundleId);
}

// A folder named in another encoding than UTF-8: matched by its bytes.
TEST_F(LinuxClient, AFolderNamedInAnotherEncodingIsStillMatched) {
    const std::string raw = (root_ / "caf\xE9").string();
    const std::string exec = install({"--dir", raw, "--link", (root_ / "Codex").string()});
    FastClockWorkspace ws;
    const auto client = find_client(ws);
    ASSERT_TRUE(client) << client.error();
    EXPECT_EQ((*client)->path, raw);

    const pid_t pid = spawn(exec);
    const auto instances = wait_for_instances(ws, **client, 1);
    ASSERT_EQ(instances.size(), 1u);
    EXPECT_EQ(instances[0]->process_identifier(), pid);
    ASSERT_TRUE(stop_client(ws, **client));
    EXPECT_TRUE(gone_or_zombie(pid));
}

TEST_F(LinuxClient, StopWithNothingRunningDoesNotWait) {
    install();
    // A program of the same name elsewhere is not the client.
    fs::create_directories(root_ / "other");
    fs::copy_file(FAKE_CLIENT_BIN, root_ / "other/fake-client");
    const pid_t other = spawn((root_ / "other/fake-client").string());
    ASSERT_TRUE(eventually([&] { return holds_lock(other); }));
    FastClockWorkspace ws;
    const auto client = find_client(ws);
    ASSERT_TRUE(client);
    EXPECT_TRUE(stop_client(ws, **client));
    EXPECT_EQ(ws.elapsed, Clock::duration{});
    EXPECT_FALSE(gone_or_zombie(other));
}

TEST_F(LinuxClient, StopEndsTheClientAndItsHelper) {
    install({"--config", "helper"});
    FastClockWorkspace ws;
    const auto client = find_client(ws);
    ASSERT_TRUE(client);
    const pid_t main = spawn(client_dir() / "fake-client");
    // Listed as the client and a helper once the helper runs its own program.
    std::vector<Instance> instances;
    ASSERT_TRUE(eventually([&] {
        instances = running_clients(ws, **client);
        return instances.size() == 2 && instances[0]->bundle_identifier() != instances[1]->bundle_identifier();
    }));

    ASSERT_TRUE(stop_client(ws, **client));
    EXPECT_LT(ws.elapsed, 5s);  // asked, not forced
    for (const auto& i : instances) EXPECT_TRUE(gone_or_zombie(static_cast<pid_t>(i->process_identifier())));
    EXPECT_TRUE(gone_or_zombie(main));
}

TEST_F(LinuxClient, ClientThatIgnoresTerminateIsForced) {
    install({"--", "--ignore-term"});
    FastClockWorkspace ws;
    const auto client = find_client(ws);
    ASSERT_TRUE(client);
    const pid_t pid = spawn(client_dir() / "fake-client", {"--ignore-term"});
    ASSERT_EQ(wait_for_instances(ws, **client, 1).size(), 1u);
    ASSERT_TRUE(eventually([&] { return ignores_term(pid); }));

    ASSERT_TRUE(stop_client(ws, **client));
    EXPECT_GE(ws.elapsed, 5s);
    EXPECT_LT(ws.elapsed, 10s);
    EXPECT_TRUE(gone_or_zombie(pid));
}

TEST_F(LinuxClient, ClientThatIgnoresTerminateIsForcedInRealTime) {
    install({"--config", "ignore-term"});
    auto ws = make_system_workspace();
    const auto client = find_client(*ws);
    ASSERT_TRUE(client);
    const pid_t pid = spawn(client_dir() / "fake-client");
    ASSERT_EQ(wait_for_instances(*ws, **client, 1).size(), 1u);
    ASSERT_TRUE(eventually([&] { return ignores_term(pid); }));

    const auto start = Clock::now();
    ASSERT_TRUE(stop_client(*ws, **client));
    const auto took = Clock::now() - start;
    EXPECT_GE(took, 5s);
    EXPECT_LT(took, 10s);
    EXPECT_TRUE(gone_or_zombie(pid));
}

TEST_F(LinuxClient, LaunchStartsTheClientDetached) {
    install();
    FastClockWorkspace ws;
    const auto client = find_client(ws);
    ASSERT_TRUE(client);

    // As on the blocking pool, whose threads block every signal.
    core::Result<std::uint32_t> launched = core::err("not run");
    std::thread([&] {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        launched = launch_client(ws, **client);
    }).join();
    ASSERT_TRUE(launched) << launched.error();
    const pid_t pid = static_cast<pid_t>(*launched);
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe"), client_dir() / "fake-client");
    EXPECT_EQ(getsid(pid), pid);  // a session of its own: it does not end with ours

    // It still answers a polite request.
    const auto before = ws.elapsed;
    ASSERT_TRUE(stop_client(ws, **client));
    EXPECT_LT(ws.elapsed - before, 5s);

    // And it is reaped: no zombie of ours remains.
    EXPECT_TRUE(eventually([&] { return !fs::exists("/proc/" + std::to_string(pid)); }));
}

TEST_F(LinuxClient, LaunchWhileRunningAnswersAtOnce) {
    install();
    FastClockWorkspace ws;
    const auto client = find_client(ws);
    ASSERT_TRUE(client);
    const pid_t pid = spawn(client_dir() / "fake-client");
    ASSERT_TRUE(eventually([&] { return holds_lock(pid); }));

    const auto launched = launch_client(ws, **client);
    ASSERT_TRUE(launched) << launched.error();
    EXPECT_EQ(*launched, static_cast<std::uint32_t>(pid));
    EXPECT_EQ(ws.elapsed, Clock::duration{});
    // The second start handed over to the first and left.
    EXPECT_EQ(running_clients(ws, **client).size(), 1u);
}

TEST_F(LinuxClient, ClientThatFailsToStart) {
    install({"--", "--fail"});
    auto ws = make_system_workspace();
    const auto client = find_client(*ws);
    ASSERT_TRUE(client);
    const auto launched = launch_client(*ws, **client);
    ASSERT_FALSE(launched);
    EXPECT_EQ(launched.error(), kOpenFailed);
}

TEST_F(LinuxClient, EntryGoneBeforeLaunch) {
    install();
    auto ws = make_system_workspace();
    const auto client = find_client(*ws);
    ASSERT_TRUE(client);
    fs::remove(entry_file());
    const auto launched = launch_client(*ws, **client);
    ASSERT_FALSE(launched);
    EXPECT_EQ(launched.error(), kOpenFailed);
}

TEST_F(LinuxClient, SlowStartWithinTheLimitSucceeds) {
    install({"--", "--start-delay=2"});
    auto ws = make_system_workspace();
    const auto client = find_client(*ws);
    ASSERT_TRUE(client);
    const auto start = Clock::now();
    const auto launched = launch_client(*ws, **client);
    ASSERT_TRUE(launched) << launched.error();
    EXPECT_GE(Clock::now() - start, 2s);
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(*launched) + "/exe"), client_dir() / "fake-client");
}

// A program from the client's folder that the client did not start is
// neither proof of a start nor stopped with it.
TEST_F(LinuxClient, AProgramFromTheFolderAloneIsNotTheClient) {
    // The client itself will take longer than the limit.
    install({"--", "--start-delay=60"});
    FastClockWorkspace ws;
    const auto client = find_client(ws);
    ASSERT_TRUE(client);
    const pid_t loner = spawn(client_dir() / "fake-client-helper", {"--as-helper"});

    const auto launched = launch_client(ws, **client);
    ASSERT_FALSE(launched);
    EXPECT_EQ(launched.error(), kNotSeen);

    EXPECT_TRUE(running_clients(ws, **client).empty());
    const auto before = ws.elapsed;
    ASSERT_TRUE(stop_client(ws, **client));
    EXPECT_EQ(ws.elapsed, before);
    EXPECT_FALSE(gone_or_zombie(loner));
}

}  // namespace
}  // namespace tandrel::clients::platform

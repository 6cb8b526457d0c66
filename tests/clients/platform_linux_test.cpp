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

#include "backend/linux/instance_lock.hpp"
#include "backend/linux/restart_turn.hpp"
#include "clients/platform/platform.hpp"
#include "core/proc_stat.hpp"
#include "platform_texts.hpp"
#include "support/temporary_home.hpp"

extern char** environ;

namespace tandrel::test::platform_linux_test {
namespace {

using namespace clients;
using namespace clients::platform;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::os::InstalledApp;
using core::os::Instance;
using core::os::make_system_workspace;
using core::os::Workspace;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kNotInstalled =
    "未找到 Codex / ChatGPT 工作客户端，请先安装 Linux 版 Codex 客户端并打开一次。";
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

// An entry is the app only on the evidence of its package's files beside the
// program it runs; a broken entry is no app at all, and a broken app beside
// that evidence is incomplete.
TEST_F(LinuxClient, BrokenInstallationsHaveTheirMessages) {
    install();
    const std::string exe = (client_dir() / "fake-client").string();
    const std::string app = "Type=Application\n";
    fs::create_directories(root_ / "a-folder");
    fs::create_directories(client_dir() / "a-folder");
    fs::create_directory_symlink(root_ / "nowhere", root_ / "dangling");
    fs::create_symlink(client_dir() / "gone", root_ / "dangling-program");
    const struct {
        const char* what;
        std::string entry;  // empty: no entry at all
        std::string_view message;
    } cases[] = {
        {"no entry", "", kNotInstalled},
        {"hidden entry", app + "Exec=" + exe + "\nHidden=true\n", kNotInstalled},
        {"not an application", "Type=Link\nExec=" + exe + "\n", kNotInstalled},
        {"TryExec not found", app + "TryExec=no-such-program-here\nExec=" + exe + "\n", kNotInstalled},
        {"no Exec", app + "Comment=none\n", kNotInstalled},
        {"empty Exec", app + "Exec=\n", kNotInstalled},
        {"unbalanced quote", app + "Exec=\"" + exe + "\n", kNotInstalled},
        {"not on the search path", app + "Exec=no-such-program-here --x\n", kNotInstalled},
        {"relative program", app + "Exec=bin/fake-client\n", kNotInstalled},
        {"folder missing", app + "Exec=" + (root_ / "nowhere/fake-client").string() + "\n", kNotInstalled},
        {"folder is a dangling link", app + "Exec=" + (root_ / "dangling/fake-client").string() + "\n", kNotInstalled},
        {"a dangling link to the app's folder", app + "Exec=" + (root_ / "dangling-program").string() + "\n",
         kIncomplete},
        {"a folder without the app's files", app + "Exec=" + (root_ / "a-folder").string() + "\n", kNotInstalled},
        {"executable missing beside the app's files", app + "Exec=" + (client_dir() / "missing").string() + "\n",
         kIncomplete},
        {"executable is a folder beside the app's files", app + "Exec=" + (client_dir() / "a-folder").string() + "\n",
         kIncomplete},
        {"another program (sleep)", app + "Exec=/bin/sleep\n", kNotInstalled},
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
    // Without the bundled codex beside it, nothing says it is the app.
    install();
    fs::remove(client_dir() / "resources/codex");
    EXPECT_EQ(find_client(*ws).error(), kNotInstalled) << "no resources/codex";
}

// Launcher chains are followed to the program they run; interpreters'
// scripts and other programs are not the app; what cannot be told apart from
// other processes is refused.
TEST_F(LinuxClient, ExecLinesAreResolvedToWhatRuns) {
    install();
    const fs::path app = root_ / "app";
    fs::create_directories(app);
    auto script = [&](const fs::path& file, const std::string& text) {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << text;
        fs::permissions(file, fs::perms::owner_all);
    };
    const std::string exe = (client_dir() / "fake-client").string();
    std::ofstream(app / "client.sh") << "exec sleep 1000\n";
    script(app / "wrapper", "#!/bin/sh -e\nexec sleep 1000\n");
    script(app / "client.awk", "#!/usr/bin/awk -f\nBEGIN { exit }\n");
    // The vendor's: a link to a launcher that execs the program beside it.
    script(client_dir() / "codex-launcher", "#!/bin/sh\nexec \"$(dirname \"$(readlink -f \"$0\")\")/fake-client\" \"$@\"\n");
    fs::create_directories(root_ / "bin");
    fs::create_symlink("../data/fake-client/codex-launcher", root_ / "bin/chatgpt");
    // The community's: a script that execs a script that execs the program.
    script(app / "start.sh", "#!/bin/bash\nSCRIPT_DIR=\"$(cd \"$(dirname \"$0\")\" && pwd)\"\n"
                             "exec \"$SCRIPT_DIR/../data/fake-client/fake-client\" --no-sandbox \"$@\"\n");
    script(app / "codex-desktop", "#!/bin/sh\nexec " + exe + " \"$@\"\n");
    script(app / "outer", "#!/bin/sh\nexec " + (app / "codex-desktop").string() + " \"$@\"\n");
    script(app / "loop-a", "#!/bin/sh\nexec " + (app / "loop-b").string() + "\n");
    script(app / "loop-b", "#!/bin/sh\nexec " + (app / "loop-a").string() + "\n");
    script(app / "either", "#!/bin/sh\n[ -n \"$X\" ] &&\nexec " + exe + "\nexec /bin/sleep 1\n");
    script(app / "beside", "#!/bin/sh\nexec \"${0%/*}/missing\" \"$@\"\n");
    const std::string entry = "Type=Application\nExec=";
    const struct {
        std::string exec;
        std::variant<fs::path, std::string_view> outcome;  // the client folder, or the message
    } cases[] = {
        {exe + " %U", client_dir()},
        {"env -i FOO=1 -u BAR -- " + exe, client_dir()},
        {"nice -n 5 setsid -f nohup " + exe, client_dir()},
        {(root_ / "bin/chatgpt").string() + " %U", client_dir()},
        {"env BAMF_DESKTOP_FILE_HINT=/x.desktop CHROME_DESKTOP=x.desktop " + (app / "outer").string() + " %u",
         client_dir()},
        // The app's own launcher or files, run by something that is not followed.
        {"sh " + (client_dir() / "codex-launcher").string(), kUnmatchable},
        {"perl " + (client_dir() / "resources/app.asar").string(), kUnmatchable},
        {"sh -c 'exec " + (root_ / "bin/chatgpt").string() + " \"$@\"' chatgpt %U", kUnmatchable},
        {(app / "start.sh").string(), kNotInstalled},  // "$SCRIPT_DIR/..": only a bare name beside it
        {(app / "loop-a").string(), kNotInstalled},
        {(app / "either").string(), kNotInstalled},
        {(app / "beside").string(), kNotInstalled},
        {"/bin/sh " + (app / "client.sh").string(), kNotInstalled},
        {"env sh -e -o posix " + (app / "client.sh").string() + " --flag", kNotInstalled},
        {(app / "wrapper").string(), kNotInstalled},
        {"sh client.sh\nPath=" + app.string(), kNotInstalled},
        {"sh client.sh", kNotInstalled},
        {"sh " + (app / "missing.sh").string(), kNotInstalled},
        {"/usr/bin/sleep", kNotInstalled},
        // What is not followed, and runs nothing of the app's: not the app.
        {"/usr/bin/sleep 1000", kNotInstalled},
        {"sh", kNotInstalled},
        {"perl -e 1", kNotInstalled},
        {"timeout 5 sleep 100", kNotInstalled},
        {"flatpak run com.openai.codex", kNotInstalled},  // no such Flatpak installed
        {(app / "client.awk").string(), kNotInstalled},
        // A browser's web app or shortcut, however it is started.
        {"/usr/lib/chromium/chromium --app=https://chatgpt.com", kNotInstalled},
        {"flatpak run org.chromium.Chromium --app=https://chatgpt.com", kNotInstalled},
        {"google-chrome --profile-directory=Default --app-id=cadlkienfkclaiaibeoongdcgmdikeeg", kNotInstalled},
        {"xdg-open https://chatgpt.com", kNotInstalled},
        {"chromium https://chatgpt.com", kNotInstalled},
        {"sh -c 'chromium --app=https://chatgpt.com'", kNotInstalled},
        // The app behind what is not followed: refused.
        {"env -S '" + exe + "'", kUnmatchable},
        {"sh -c " + exe, kUnmatchable},
        {"sh -ec " + exe, kUnmatchable},
        {"timeout 5 " + exe, kUnmatchable},
        {"/usr/bin/time -o /dev/null " + exe, kUnmatchable},
        {"xvfb-run -a " + exe, kUnmatchable},
        // A Flatpak whose installed files hold the app's package.
        {"/usr/bin/flatpak run --branch=stable --arch=x86_64 --command=codex com.openai.Codex @@u %U @@",
         kUnmatchable},
    };
    // The Flatpak's files, as `flatpak install --user` leaves them.
    const fs::path flatpak = data_ / "flatpak/app/com.openai.Codex/current/active/files/lib/codex";
    fs::create_directories(flatpak / "resources");
    std::ofstream(flatpak / "resources/app.asar") << "stand-in\n";
    fs::copy_file(FAKE_CLIENT_BIN, flatpak / "resources/codex");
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

// The entries real packages install, looked up in their order; one that is
// not the app (a web app under the vendor's name) leaves the lookup going.
TEST_F(LinuxClient, TheRealPackagesEntriesAreLookedUpInOrder) {
    const auto layout = [&](const std::string& name) {
        return install({"--layout", name, "--bin", (root_ / "usr/bin").string()});
    };
    const auto web_app = [&] {
        fs::create_directories(data_ / "applications");
        std::ofstream(data_ / "applications/chatgpt.desktop")
            << "[Desktop Entry]\nType=Application\nName=ChatGPT\nExec=chromium --app=https://chatgpt.com\n";
    };
    test::ScopedEnv path("PATH", (root_ / "usr/bin").string() + ":" + std::getenv("PATH"));
    auto ws = make_system_workspace();

    EXPECT_EQ(fs::path(layout("community")).parent_path(), data_ / "opt/codex-desktop");
    install();  // the bundle id's entry comes last
    EXPECT_EQ((*find_client(*ws))->path, (data_ / "opt/codex-desktop").string());
    EXPECT_EQ(fs::path(layout("official")).parent_path(), data_ / "usr/lib/chatgpt");
    EXPECT_EQ((*find_client(*ws))->path, (data_ / "usr/lib/chatgpt").string());
    web_app();
    EXPECT_EQ((*find_client(*ws))->path, (data_ / "opt/codex-desktop").string());
    fs::remove(data_ / "applications/codex-desktop.desktop");
    EXPECT_EQ((*find_client(*ws))->path, client_dir().string());

    // The vendor's entry in a data folder below the user's own web app of
    // the same name: the web app is passed over for it, as if it were not
    // there; a Hidden entry above it deletes it, as it does on the desktop.
    const fs::path system = root_ / "system";
    fs::create_directories(system / "applications");
    ASSERT_EQ(std::system((quote(FAKE_CLIENT_INSTALL) + " " + quote(system.string()) + " --binary " +
                           quote(FAKE_CLIENT_BIN) + " --layout official --bin " + quote((root_ / "usr/bin").string()) +
                           " >/dev/null")
                              .c_str()),
              0);
    test::ScopedEnv dirs("XDG_DATA_DIRS", (root_ / "no-system-data").string() + ":" + system.string());
    EXPECT_EQ((*find_client(*ws))->path, (system / "usr/lib/chatgpt").string());
    std::ofstream(data_ / "applications/chatgpt.desktop") << "[Desktop Entry]\nType=Application\nHidden=true\n";
    EXPECT_EQ((*find_client(*ws))->path, client_dir().string());
    fs::remove(entry_file());
    EXPECT_EQ(find_client(*ws).error(), kNotInstalled);
    // Where the CLI alone is enough, that is no failure: there is no app.
    const auto none = find_desktop_client(*ws);
    ASSERT_TRUE(none) << none.error();
    EXPECT_EQ(*none, nullptr);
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

// A process is the client only if it runs the client's file: another mount
// namespace with another file at the client's path (a container) is not, and
// is never signalled.
TEST_F(LinuxClient, ProcessesAreKnownByTheirFileNotTheirPath) {
    if (system("unshare -m true 2>/dev/null") != 0) GTEST_SKIP() << "cannot make a mount namespace here";
    install();
    const std::string exe = (client_dir() / "fake-client").string();
    fs::create_directories(root_ / "other");
    fs::copy_file(FAKE_CLIENT_BIN, root_ / "other/program");
    const fs::path record = root_ / "received";
    // Its own tmpfs over the client's folder, another copy at the client's path.
    const pid_t stranger = spawn("/usr/bin/unshare",
                                 {"-m", "sh", "-c",
                                  "mount -t tmpfs none " + quote(client_dir().string()) + " && cp " +
                                      quote((root_ / "other/program").string()) + " " + quote(exe) + " && exec " +
                                      quote(exe) + " --record=" + quote(record.string())});
    const pid_t main = spawn(exe);
    ASSERT_TRUE(eventually([&] {
        std::error_code ec;
        return fs::read_symlink("/proc/" + std::to_string(stranger) + "/exe", ec) == fs::path(exe) &&
               holds_lock(main);
    }));

    FastClockWorkspace ws;
    const auto client = find_client(ws);
    ASSERT_TRUE(client) << client.error();
    const auto instances = running_clients(ws, **client);
    ASSERT_EQ(instances.size(), 1u);
    EXPECT_EQ(instances[0]->process_identifier(), main);
    ASSERT_TRUE(stop_client(ws, **client));
    EXPECT_TRUE(gone_or_zombie(main));
    EXPECT_FALSE(gone_or_zombie(stranger));
    EXPECT_FALSE(fs::exists(record)) << "the stranger was signalled";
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

// A start that hands over to the instance already running is no restart.
TEST_F(LinuxClient, ALaunchThatHandsOverIsNotAStart) {
    install();
    FastClockWorkspace ws;
    const auto client = find_client(ws);
    ASSERT_TRUE(client);
    const pid_t pid = spawn(client_dir() / "fake-client");
    ASSERT_TRUE(eventually([&] { return holds_lock(pid); }));

    const auto launched = launch_client(ws, **client);
    ASSERT_FALSE(launched);
    EXPECT_EQ(launched.error(), kNotSeen);
    // The second start handed over to the first and left.
    const auto running = running_clients(ws, **client);
    ASSERT_EQ(running.size(), 1u);
    EXPECT_EQ(running[0]->process_identifier(), pid);
}

// The single-instance lock as Chromium leaves it: held by the app's own
// program on this host, or by another host; stale when its process is gone
// or runs anything else (a pid reused after a crash and a reboot), and when
// it is no HOST-PID link.
TEST_F(LinuxClient, TheInstanceLockIsHeldOnlyByTheApp) {
    install();
    auto ws = make_system_workspace();
    const auto found = find_client(*ws);
    ASSERT_TRUE(found) << found.error();
    const auto& client = dynamic_cast<const backend::linux_::LinuxInstalledApp&>(**found);
    const pid_t app = spawn(client_dir() / "fake-client");
    ASSERT_TRUE(eventually([&] { return holds_lock(app); }));
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    const pid_t dead = spawn("/bin/true");
    ASSERT_TRUE(eventually([&] { return waitpid(dead, nullptr, WNOHANG) == dead; }));
    const fs::path lock = root_ / "config/Codex/SingletonLock";
    fs::create_directories(lock.parent_path());
    const auto here = [&](pid_t pid) { return std::string(host) + "-" + std::to_string(pid); };
    const struct {
        const char* what;
        std::optional<std::string> target;  // nullopt: a plain file
        bool held;
    } cases[] = {
        {"the app", here(app), true},
        {"a live stranger", here(getpid()), false},
        {"pid 1", here(1), false},
        {"a process that is gone", here(dead), false},
        {"another host", std::string("elsewhere-") + std::to_string(getpid()), true},
        {"not host-pid", std::string("garbage"), false},
        {"no pid", std::string(host) + "-", false},
        {"not a link", std::nullopt, false},
    };
    for (const auto& c : cases) {
        fs::remove(lock);
        if (c.target)
            fs::create_symlink(*c.target, lock);
        else
            std::ofstream(lock) << here(app);
        EXPECT_EQ(backend::linux_::instance_lock_held(lock.string(), client), c.held) << c.what;
    }
    fs::remove(lock);
    EXPECT_FALSE(backend::linux_::instance_lock_held(lock.string(), client)) << "no lock";

    // Its program replaced while it ran, with no helper of it to show it is
    // the app: the path alone does not make it hold the lock.
    install();
    const auto updated = find_client(*ws);
    ASSERT_TRUE(updated) << updated.error();
    fs::create_symlink(here(app), lock);
    EXPECT_FALSE(backend::linux_::instance_lock_held(
        lock.string(), dynamic_cast<const backend::linux_::LinuxInstalledApp&>(**updated)))
        << "a lone process of a replaced file";

    test::ScopedEnv config("XDG_CONFIG_HOME", (root_ / "config").string());
    EXPECT_EQ(backend::linux_::instance_lock_path(), lock.string());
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

// The restart turn: one holder at a time (also within one process), a
// record that reads back whole, and anything else where the record should
// be reads as none. It lives in the user's private runtime folder, else in
// the cache folder.
TEST_F(LinuxClient, TheRestartTurnHasOneHolderAndKeepsItsRecord) {
    namespace linux_ = backend::linux_;
    const fs::path run = root_ / "run";
    fs::create_directories(run);
    fs::permissions(run, fs::perms::owner_all, fs::perm_options::replace);
    test::ScopedEnv runtime("XDG_RUNTIME_DIR", run.string());
    ASSERT_EQ(linux_::restart_turn_folder(), (run / "nurelo").string());

    auto first = linux_::try_restart_turn();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(linux_::try_restart_turn(), nullptr) << "a second holder";
    EXPECT_EQ(linux_::restart_record().starts, 0u);
    first->note({3, 4242});
    EXPECT_EQ(linux_::restart_record().starts, 3u);
    EXPECT_EQ(linux_::restart_record().started, 4242);
    first.reset();
    EXPECT_NE(linux_::try_restart_turn(), nullptr) << "given up with its holder";

    const fs::path state = run / "nurelo/restart.state";
    const struct {
        const char* what;
        std::function<void()> make;
    } unreadable[] = {
        {"cut short", [&] { std::ofstream(state) << "nurelo-restart 1\nstarts 3\n"; }},
        {"not a number", [&] { std::ofstream(state) << "nurelo-restart 1\nstarts x\nstarted 1\n"; }},
        {"another format", [&] { std::ofstream(state) << "starts 3\nstarted 1\n"; }},
        {"a link", [&] {
             std::ofstream(root_ / "elsewhere") << "nurelo-restart 1\nstarts 3\nstarted 1\n";
             fs::create_symlink(root_ / "elsewhere", state);
         }},
        {"a FIFO", [&] { ASSERT_EQ(mkfifo(state.c_str(), 0600), 0); }},
    };
    for (const auto& c : unreadable) {
        fs::remove(state);
        c.make();
        const auto record = linux_::restart_record();
        EXPECT_EQ(record.starts, 0u) << c.what;
        EXPECT_EQ(record.started, 0) << c.what;
    }

    // A runtime folder others may write to is not used, nor is none: the
    // cache folder serves.
    fs::permissions(run, fs::perms::all, fs::perm_options::replace);
    {
        test::ScopedEnv cache("XDG_CACHE_HOME", (root_ / "cache").string());
        EXPECT_EQ(linux_::restart_turn_folder(), (root_ / "cache/nurelo").string());
    }
    test::ScopedEnv none("XDG_RUNTIME_DIR", std::nullopt);
    test::ScopedEnv no_cache("XDG_CACHE_HOME", std::nullopt);
    EXPECT_EQ(linux_::restart_turn_folder(), (world_->home() / ".cache/nurelo").string());
}

}  // namespace
}  // namespace tandrel::test::platform_linux_test

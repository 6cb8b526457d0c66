// Restarting the desktop client through the real program (`nurelo --stdio`,
// reset_chatgpt_login) on desktops laid out as people have them: the real
// packages' layouts, started from the desktop and from a terminal, updated
// in place while running, web apps and browser shortcuts under the vendor's
// name (also above the vendor's own entry), the Codex CLI alone, and the odd
// entries people write. In every layout either the client's family (the main program and
// the helpers it started) is ended and the client started again, or no
// desktop app is found and the files are reset with nothing stopped or
// started, or the command refuses before anything changes; either way every
// other process runs on (programs beside it in its folder or its launcher's,
// the user's own Codex CLI and its app-server daemon, the same program run by
// another user, an unrelated run of the same interpreter or runner, and what
// they started), the bystanders that record signals received none,
// auth.json is untouched on a refusal, and no helper of an ended client is
// left behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <set>
#include <thread>

#include "core/proc_stat.hpp"
#include "faults/stdio_child.hpp"
#include "faults/world.hpp"

extern char** environ;

namespace tandrel::test::platform_layouts_test {
namespace {

using Clock = std::chrono::steady_clock;
using Command = std::vector<std::string>;

struct Proc {
    int pid = 0;
    int parent = 0;
    char state = '?';
    fs::path exe;
    std::string cmdline;  // arguments joined by spaces
};

std::vector<Proc> processes() {
    std::vector<Proc> all;
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        Proc p;
        p.pid = std::stoi(name);
        const auto st = core::proc_stat(p.pid);
        if (!st) continue;
        p.state = st->state;
        p.parent = st->parent;
        std::error_code link_ec;
        p.exe = fs::read_symlink(it->path() / "exe", link_ec);
        std::string args = read_file(it->path() / "cmdline").value_or("");
        for (char& c : args)
            if (c == '\0') c = ' ';
        p.cmdline = args;
        all.push_back(std::move(p));
    }
    return all;
}

bool running(int pid) {
    for (const auto& p : processes())
        if (p.pid == pid) return p.state != 'Z' && p.state != 'X';
    return false;
}

// What a main instance of the client looks like in this layout.
struct Looks {
    fs::path exe;
    std::string cmdline_has;
    bool operator()(const Proc& p) const {
        return p.state != 'Z' && p.exe == exe && p.cmdline.find(cmdline_has) != std::string::npos;
    }
};

constexpr std::string_view kUnmatchable = "无法安全识别客户端进程（启动项的运行方式不受支持），未做任何更改。";
constexpr std::string_view kIncomplete = "客户端安装不完整，请重新安装后重试。";

struct Layout {
    Command exec;                     // the desktop entry's Exec line
    bool started_by_program = false;  // else the user starts `exec` directly
    Looks main;
    std::size_t helpers = 0;  // children the client starts
    std::vector<Command> others;
    fs::path helper_exe = {};  // what its one helper runs: none may outlive their client
    std::string_view refusal = {};  // the command's message, when it must refuse
    std::function<void()> while_running = {};  // done to the running client before the command
    int restarts = 1;
    bool own_entry = false;  // the layout installed its own desktop entry
    bool cli_only = false;   // no desktop app: the files alone are reset
    std::vector<fs::path> records = {};  // where bystanders write what they receive
    std::optional<fs::path> data_dirs = {};  // XDG_DATA_DIRS, below the user's own
};

void write(const fs::path& file, const std::string& text, bool executable = false) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
    if (executable) fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                              fs::perms::others_read | fs::perms::others_exec);
}

void install_client(const World& world, const fs::path& dir, bool helper) {
    std::string command = std::string("sh '") + FAKE_CLIENT_INSTALL + "' '" + (world.root() / "data").string() +
                          "' --binary '" + FAKE_CLIENT_BIN + "' --dir '" + dir.string() + "'";
    if (helper) command += " --config helper";
    ASSERT_EQ(std::system((command + " >/dev/null").c_str()), 0);
}

// One of the real packages' layouts (tools/fake-client/install.sh --layout),
// by default into the world's own data folder and its command folder.
void install_layout(const World& world, const std::string& layout, const std::vector<std::string>& config = {},
                    const std::optional<fs::path>& data_home = std::nullopt) {
    std::string command = std::string("sh '") + FAKE_CLIENT_INSTALL + "' '" +
                          data_home.value_or(world.root() / "data").string() + "' --binary '" + FAKE_CLIENT_BIN +
                          "' --bin '" + (world.root() / "data/usr/bin").string() + "' --layout " + layout;
    for (const auto& line : config) command += " --config '" + line + "'";
    ASSERT_EQ(std::system((command + " >/dev/null").c_str()), 0);
}

void copy_program(const fs::path& to) {
    fs::create_directories(to.parent_path());
    fs::copy_file(FAKE_CLIENT_BIN, to, fs::copy_options::overwrite_existing);
}

const fs::path kShell = fs::canonical("/bin/sh");

// A chatgpt.desktop of the user's that opens the site in a browser, with
// that browser (a bystander that records signals) running.
Layout browser_shortcut(const World& w, const std::string& exec) {
    const fs::path browser = w.root() / "data/usr/bin/chromium";
    copy_program(browser);
    write(w.root() / "data/applications/chatgpt.desktop",
          "[Desktop Entry]\nType=Application\nName=ChatGPT\nExec=" + exec + "\n");
    Layout l{{browser.string(), "--record=" + (w.root() / "browser.signals").string()}, false, {browser, "--record"},
             0, {}};
    l.own_entry = l.cli_only = true;
    l.records = {w.root() / "browser.signals"};
    return l;
}

const struct Row {
    const char* name;
    std::function<Layout(const World&)> lay_out;
} kLayouts[] = {
    // The vendor's package: its entry runs `chatgpt`, a link to a launcher
    // script that execs the Electron program beside it; helpers of the same
    // file, the bundled app-server, a crash handler outside the family.
    // Beside it: the user's own run of the bundled codex, the CLI's
    // app-server daemon, another program beside the launcher.
    {"the official package, started from the desktop", [](const World& w) {
         install_layout(w, "official");
         const fs::path dir = w.root() / "data/usr/lib/chatgpt", bin = w.root() / "data/usr/bin";
         const fs::path daemon = w.home() / ".codex/packages/app-server-daemon/codex";
         copy_program(bin / "other-tool");
         copy_program(daemon);
         Layout l{{}, true, {dir / "ChatGPT", ""}, 4,
                  {{(bin / "other-tool").string(), "--record=" + (w.root() / "other-tool.signals").string()},
                   {(dir / "resources/codex").string(), "--record=" + (w.root() / "cli.signals").string()},
                   {daemon.string(), "app-server", "--record=" + (w.root() / "daemon.signals").string()}},
                  dir / "resources/codex"};
         l.own_entry = true;
         l.restarts = 2;
         l.records = {w.root() / "other-tool.signals", w.root() / "cli.signals", w.root() / "daemon.signals",
                      dir / "crashpad.signals"};
         return l;
     }},
    {"the official package, started from a terminal", [](const World& w) {
         install_layout(w, "official");
         const fs::path dir = w.root() / "data/usr/lib/chatgpt", bin = w.root() / "data/usr/bin";
         copy_program(bin / "other-tool");
         Layout l{{(bin / "chatgpt").string()}, false, {dir / "ChatGPT", ""}, 4,
                  {{(bin / "other-tool").string(), "--record=" + (w.root() / "other-tool.signals").string()}},
                  dir / "resources/codex"};
         l.own_entry = true;
         l.records = {w.root() / "other-tool.signals", dir / "crashpad.signals"};
         return l;
     }},
    // The community build: env, then /usr/bin/codex-desktop, a script that
    // execs start.sh, which execs the program `electron` beside it.
    {"the community build, started from the desktop", [](const World& w) {
         install_layout(w, "community");
         const fs::path dir = w.root() / "data/opt/codex-desktop", bin = w.root() / "data/usr/bin";
         copy_program(bin / "other-tool");
         Layout l{{}, true, {dir / "electron", "--class=codex-desktop"}, 4,
                  {{(bin / "other-tool").string(), "--record=" + (w.root() / "other-tool.signals").string()}},
                  dir / "resources/codex"};
         l.own_entry = true;
         l.records = {w.root() / "other-tool.signals", dir / "crashpad.signals"};
         return l;
     }},
    // A browser's web app named as the vendor's entry is never the client.
    {"a web app as chatgpt.desktop, its browser running", [](const World& w) {
         const fs::path browser = w.root() / "usr/lib/chromium/chromium";
         copy_program(browser);
         write(w.root() / "data/applications/chatgpt.desktop",
               "[Desktop Entry]\nType=Application\nName=ChatGPT\nExec=" + browser.string() +
                   " --app=https://chatgpt.com\n");
         Layout l{{browser.string(), "--app=https://chatgpt.com",
                   "--record=" + (w.root() / "browser.signals").string()},
                  false, {browser, "--app="}, 0, {}};
         l.own_entry = l.cli_only = true;
         l.records = {w.root() / "browser.signals"};
         return l;
     }},
    // Browser shortcuts under the vendor's name, the browser running: not
    // the app, whatever runs them.
    {"a browser shortcut through xdg-open", [](const World& w) { return browser_shortcut(w, "xdg-open https://chatgpt.com"); }},
    {"a browser shortcut handed the address", [](const World& w) { return browser_shortcut(w, "chromium https://chatgpt.com"); }},
    {"a browser web app through sh -c",
     [](const World& w) { return browser_shortcut(w, "sh -c 'chromium --app=https://chatgpt.com'"); }},
    // The user's own web app in ~/.local/share/applications above the
    // vendor's entry in the system's data folder: the vendor's app is found
    // and restarted.
    {"a web app of the user's above the vendor's entry", [](const World& w) {
         const fs::path system = w.root() / "system", dir = system / "usr/lib/chatgpt";
         install_layout(w, "official", {}, system);
         browser_shortcut(w, "chromium --app=https://chatgpt.com");
         Layout l{{(w.root() / "data/usr/bin/chatgpt").string()}, false, {dir / "ChatGPT", ""}, 4, {},
                  dir / "resources/codex"};
         l.own_entry = true;
         l.data_dirs = system;
         l.records = {dir / "crashpad.signals"};
         return l;
     }},
    // Updated in place while it runs: the app's processes read "... (deleted)"
    // in /proc and are still its family; a lone process of the old file at
    // the same path is not the app.
    {"the official package updated while running, beside a lone run of its old program", [](const World& w) {
         install_layout(w, "official");
         const fs::path dir = w.root() / "data/usr/lib/chatgpt";
         Layout l{{(w.root() / "data/usr/bin/chatgpt").string()}, false, {dir / "ChatGPT", ""}, 4,
                  {{(dir / "ChatGPT").string(), "--record=" + (w.root() / "lone.signals").string()}},
                  dir / "resources/codex"};
         l.own_entry = true;
         l.records = {w.root() / "lone.signals", dir / "crashpad.signals"};
         l.while_running = [&w] { install_layout(w, "official"); };
         return l;
     }},
    // No desktop app at all: the user's CLI and its daemon are left alone.
    {"the Codex CLI alone", [](const World& w) {
         const fs::path cli = w.home() / ".local/bin/codex";
         const fs::path daemon = w.home() / ".codex/packages/app-server-daemon/codex";
         copy_program(cli);
         copy_program(daemon);
         Layout l{{cli.string(), "--record=" + (w.root() / "cli.signals").string()}, false, {cli, ""}, 0,
                  {{daemon.string(), "app-server", "--record=" + (w.root() / "daemon.signals").string()}}};
         l.own_entry = l.cli_only = true;
         l.records = {w.root() / "cli.signals", w.root() / "daemon.signals"};
         return l;
     }},
    {"a folder of its own, with a helper", [](const World& w) {
         const fs::path dir = w.root() / "data/fake-client";
         install_client(w, dir, /*helper=*/true);
         return Layout{{(dir / "fake-client").string()}, false, {dir / "fake-client", ""}, 1,
                       {{(dir / "fake-client-helper").string(), "--as-helper"}}};
     }},
    // A folder of other programs is nobody's own: the client there is its
    // program alone.
    {"~/.local/bin beside other programs and a subfolder of them", [](const World& w) {
         const fs::path bin = w.home() / ".local/bin";
         install_client(w, bin, /*helper=*/false);
         copy_program(bin / "other-tool");
         copy_program(bin / "tools/tool");
         return Layout{{(bin / "fake-client").string()}, false, {bin / "fake-client", ""}, 0,
                       {{(bin / "other-tool").string(), "--as-helper"},
                        {(bin / "tools/tool").string(), "--as-helper"},
                        {(bin / "fake-client-helper").string(), "--as-helper"}}};
     }},
    {"the same program run by another user", [](const World& w) {
         const fs::path dir = w.root() / "data/fake-client";
         install_client(w, dir, /*helper=*/false);
         fs::permissions(w.root(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec);
         const std::string exe = (dir / "fake-client").string();
         return Layout{{exe}, false, {exe, ""}, 0,
                       {{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", exe}}};
     }},
    // An interpreter's script is not the app, whatever its folder holds:
    // nothing is stopped, the files alone are reset.
    {"an interpreter entry beside an unrelated run of the same interpreter", [](const World& w) {
         const fs::path app = w.root() / "app";
         copy_program(app / "app-helper");
         write(app / "client.sh", "\"${0%/*}/app-helper\" --as-helper &\nwait\n");
         write(app / "other.sh", "while :; do sleep 100000; done\n");
         Layout l{{"/bin/sh", (app / "client.sh").string()}, false, {kShell, (app / "client.sh").string()}, 1,
                  {{"/bin/sh", (app / "other.sh").string()}, {(app / "app-helper").string(), "--as-helper"}}};
         l.cli_only = true;
         return l;
     }},
    {"a relative python script that changes into the client's folder", [](const World& w) {
         const fs::path app = w.root() / "app", mine = w.root() / "mine";
         copy_program(app / "app-helper");
         write(app / "main.py",
               "import os, signal, subprocess\n"
               "subprocess.Popen([os.path.dirname(os.path.abspath(__file__)) + '/app-helper', '--as-helper'])\n"
               "while True: signal.pause()\n");
         write(mine / "main.py", "import os, time\ntime.sleep(0.2)\nos.chdir('" + app.string() +
                                     "')\ntime.sleep(100000)\n");
         const fs::path python = fs::canonical("/usr/bin/python3");
         Layout l{{python.string(), (app / "main.py").string()}, false, {python, (app / "main.py").string()}, 1,
                  {{"/bin/sh", "-c", "cd '" + mine.string() + "' && exec /usr/bin/python3 main.py"}},
                  app / "app-helper"};
         l.cli_only = true;
         return l;
     }},
    {"a wrapper script that execs the real program", [](const World& w) {
         const fs::path dir = w.root() / "data/fake-client";
         install_client(w, dir, /*helper=*/true);
         write(dir / "codex", "#!/bin/sh\nexec \"${0%/*}/fake-client\" \"$@\"\n", /*executable=*/true);
         write(w.root() / "other.sh", "while :; do sleep 100000; done\n");
         return Layout{{(dir / "codex").string()}, true, {dir / "fake-client", ""}, 1,
                       {{(dir / "fake-client-helper").string(), "--as-helper"},
                        {"/bin/sh", (w.root() / "other.sh").string()}}};
     }},
    // The wrapper's folder holds other programs; the helpers are the real
    // program's, in its own folder.
    {"a wrapper script in a bin folder, restarted three times", [](const World& w) {
         const fs::path opt = w.root() / "opt/codex", bin = w.home() / ".local/bin";
         install_client(w, opt, /*helper=*/true);
         write(bin / "codex", "#!/bin/sh\nexec '" + (opt / "fake-client").string() + "' \"$@\"\n", true);
         copy_program(bin / "other-tool");
         Layout l{{(bin / "codex").string()}, true, {opt / "fake-client", ""}, 1,
                  {{(bin / "other-tool").string(), "--as-helper"}}, opt / "fake-client-helper"};
         l.restarts = 3;
         return l;
     }},
    // Updated while it runs: its executable reads "... (deleted)" in /proc.
    {"a client replaced in place while running", [](const World& w) {
         const fs::path dir = w.root() / "data/fake-client";
         install_client(w, dir, /*helper=*/true);
         Layout l{{(dir / "fake-client").string()}, false, {dir / "fake-client", ""}, 1,
                  {{(dir / "fake-client-helper").string(), "--as-helper"}}, dir / "fake-client-helper"};
         l.while_running = [&w, dir] { install_client(w, dir, /*helper=*/true); };
         return l;
     }},
    {"a client removed while running", [](const World& w) {
         const fs::path dir = w.root() / "data/fake-client";
         install_client(w, dir, /*helper=*/true);
         Layout l{{(dir / "fake-client").string()}, false, {dir / "fake-client", ""}, 1, {}};
         l.refusal = kIncomplete;
         l.while_running = [dir] { fs::remove(dir / "fake-client"); };
         return l;
     }},
    // Runners that no table lists: refused when they run the app, passed
    // over otherwise; the user's own runs of them are left alone.
    {"an awk script as the client beside an unrelated awk run", [](const World& w) {
         const fs::path app = w.root() / "app";
         write(app / "client.awk", "#!/usr/bin/awk -f\nBEGIN { system(\"sleep 100001\") }\n", true);
         Layout l{{(app / "client.awk").string()}, false, {fs::canonical("/usr/bin/awk"), "client.awk"}, 1,
                  {{"/usr/bin/awk", "BEGIN { system(\"sleep 100002\") }"}}};
         l.cli_only = true;  // nothing of the app's in it
         return l;
     }},
    {"time as the entry's program beside the user's own time", [](const World& w) {
         const fs::path dir = w.root() / "data/fake-client";
         install_client(w, dir, /*helper=*/false);
         Layout l{{"/usr/bin/time", "-o", "/dev/null", (dir / "fake-client").string()}, false,
                  {dir / "fake-client", ""}, 0, {{"/usr/bin/time", "-o", "/dev/null", "sleep", "100003"}}};
         l.refusal = kUnmatchable;
         return l;
     }},
    {"xvfb-run as the entry's program beside the user's own xvfb-run", [](const World& w) {
         const fs::path dir = w.root() / "data/fake-client";
         install_client(w, dir, /*helper=*/false);
         Layout l{{"/usr/bin/xvfb-run", "-a", (dir / "fake-client").string()}, false, {dir / "fake-client", ""}, 0,
                  {{"/usr/bin/xvfb-run", "-a", "sleep", "100004"}}};
         l.refusal = kUnmatchable;
         return l;
     }},
};

class ClientLayouts : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_PRIVATE_WORLD("unlocked");
        // Orphans (helpers of ended clients, clients the program started)
        // come to us, so every row can reap what it leaves.
        prctl(PR_SET_CHILD_SUBREAPER, 1);
    }

    int spawn(const Command& command) {
        std::vector<char*> argv;
        for (const auto& a : command) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        pid_t pid = 0;
        EXPECT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0) << command[0];
        return pid;
    }

    // The running main instance and its helper children, once all are up.
    std::vector<int> family(const Layout& layout, const std::set<int>& not_these) {
        const auto deadline = Clock::now() + 10s;
        do {
            const auto all = processes();
            for (const auto& p : all) {
                if (!layout.main(p) || not_these.contains(p.pid)) continue;
                std::vector<int> members{p.pid};
                for (const auto& child : all)
                    if (child.parent == p.pid && child.state != 'Z') members.push_back(child.pid);
                if (members.size() == 1 + layout.helpers) return members;
            }
            std::this_thread::sleep_for(20ms);
        } while (Clock::now() < deadline);
        return {};
    }

    // True once `done` holds, checked for up to 10 s.
    template <class F>
    static bool eventually(F done) {
        const auto deadline = Clock::now() + 10s;
        while (!done()) {
            if (Clock::now() > deadline) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    // Ends these processes and everything they started (a launcher's child
    // would otherwise outlive the test holding its output open).
    static void end(const std::vector<int>& pids) {
        const auto all = processes();
        std::set<int> doomed(pids.begin(), pids.end());
        for (bool grew = true; grew;) {
            grew = false;
            for (const auto& p : all)
                if (doomed.contains(p.parent) && doomed.insert(p.pid).second) grew = true;
        }
        for (int pid : doomed)
            if (pid > 0) ::kill(pid, SIGKILL);
    }

    // These processes and everything they started.
    static std::vector<int> with_descendants(const std::vector<int>& pids) {
        const auto all = processes();
        std::set<int> found(pids.begin(), pids.end());
        for (bool grew = true; grew;) {
            grew = false;
            for (const auto& p : all)
                if (p.state != 'Z' && found.contains(p.parent) && found.insert(p.pid).second) grew = true;
        }
        return {found.begin(), found.end()};
    }

    // Live processes running `exe`, other than these.
    static std::size_t count_running(const fs::path& exe, const std::set<int>& not_these) {
        std::size_t n = 0;
        for (const auto& p : processes())
            if (p.state != 'Z' && p.exe == exe && !not_these.contains(p.pid)) ++n;
        return n;
    }

    static void reap() {
        const auto deadline = Clock::now() + 2s;
        while (Clock::now() < deadline) {
            const pid_t r = waitpid(-1, nullptr, WNOHANG);
            if (r < 0) return;
            if (r == 0) std::this_thread::sleep_for(10ms);
        }
    }
};

TEST_F(ClientLayouts, RestartEndsOnlyTheClientsFamily) {
    for (const auto& row : kLayouts) {
        SCOPED_TRACE(row.name);
        World world(/*with_client=*/false);
        // The app's profile (its single-instance lock) and the packages'
        // command folder are this world's, for the program and the client.
        test::ScopedEnv config("XDG_CONFIG_HOME", (world.root() / "config").string());
        test::ScopedEnv path("PATH", (world.root() / "data/usr/bin").string() + ":" + std::getenv("PATH"));
        const Layout layout = row.lay_out(world);
        std::optional<test::ScopedEnv> data_dirs;
        if (layout.data_dirs) data_dirs.emplace("XDG_DATA_DIRS", layout.data_dirs->string());
        if (!layout.own_entry) {
            std::string exec;
            for (const auto& a : layout.exec) exec += (exec.empty() ? "" : " ") + a;
            write(world.root() / "data/applications/com.openai.codex.desktop",
                  "[Desktop Entry]\nType=Application\nName=Codex\nExec=" + exec + "\n");
        }

        std::vector<int> others;
        for (const auto& command : layout.others) others.push_back(spawn(command));
        StdioChild program(NURELO_BIN, world.env());
        std::vector<int> started;
        if (layout.started_by_program) {
            auto first = program.call(1, "reset_chatgpt_login", json::object(), 40s);
            ASSERT_TRUE(first);
            ASSERT_EQ(*first, (json{{"id", 1}, {"ok", {{"launch_error", nullptr}, {"desktop_client", true}}}}));
        } else {
            started.push_back(spawn(layout.exec));
        }
        const std::set<int> other_set(others.begin(), others.end());
        auto before = family(layout, other_set);
        ASSERT_EQ(before.size(), 1 + layout.helpers) << "the client did not come up";
        // Everything the others run, once they have settled.
        std::this_thread::sleep_for(400ms);
        const std::vector<int> bystanders = with_descendants(others);
        for (int pid : bystanders) ASSERT_TRUE(running(pid)) << pid;
        if (layout.while_running) layout.while_running();

        for (int round = 0; round < layout.restarts; ++round) {
            SCOPED_TRACE("restart " + std::to_string(round + 1));
            const std::string auth = R"({"OPENAI_API_KEY":"sk-untouched"})";
            write(world.codex_dir() / "auth.json", auth);
            auto reset = program.call(2 + round, "reset_chatgpt_login", json::object(), 40s);
            ASSERT_TRUE(reset);
            for (int pid : bystanders) EXPECT_TRUE(running(pid)) << "unrelated process " << pid << " was ended";
            for (const auto& record : layout.records)
                EXPECT_EQ(read_file(record).value_or(""), "") << "signals received, in " << record;

            if (layout.cli_only) {
                EXPECT_EQ(*reset, (json{{"id", 2 + round}, {"ok", {{"launch_error", nullptr}, {"desktop_client", false}}}}));
                for (int pid : before) EXPECT_TRUE(running(pid)) << "process " << pid << " was ended";
                EXPECT_FALSE(fs::exists(world.codex_dir() / "auth.json"));
                break;
            }

            if (!layout.refusal.empty()) {
                EXPECT_EQ((*reset)["error"], std::string(layout.refusal));
                for (int pid : before) EXPECT_TRUE(running(pid)) << "client process " << pid << " was ended";
                EXPECT_EQ(read_file(world.codex_dir() / "auth.json"), auth);
                end(before);
                break;
            }
            EXPECT_EQ(*reset, (json{{"id", 2 + round}, {"ok", {{"launch_error", nullptr}, {"desktop_client", true}}}}));
            for (int pid : before) EXPECT_FALSE(running(pid)) << "family member " << pid << " still runs";
            std::set<int> not_new(other_set);
            not_new.insert(before.begin(), before.end());
            const auto after = family(layout, not_new);
            EXPECT_EQ(after.size(), 1 + layout.helpers) << "the client was not started again";
            if (!layout.helper_exe.empty()) {
                EXPECT_EQ(count_running(layout.helper_exe, other_set), 1u) << "a helper was left behind";
            }
            before = after;
        }

        program.finish(10s);
        end(before);
        end(started);
        end(others);
        reap();
    }
}

// Started through a launcher whose processes cannot be told apart from
// others: refused before anything is changed or signalled.
TEST_F(ClientLayouts, AnEntryThatCannotBeMatchedChangesNothing) {
    World world(/*with_client=*/false);
    const fs::path dir = world.root() / "data/fake-client";
    install_client(world, dir, /*helper=*/false);
    const std::string exe = (dir / "fake-client").string();
    write(world.root() / "data/applications/com.openai.codex.desktop",
          "[Desktop Entry]\nType=Application\nName=Codex\nExec=timeout 1000 " + exe + "\n");
    const int client = spawn({"/usr/bin/timeout", "1000", exe});
    const int bystander = spawn({"/usr/bin/timeout", "1000", "sleep", "1000"});
    ASSERT_EQ(family(Layout{{}, false, {exe, ""}, 0, {}}, {}).size(), 1u);

    StdioChild program(NURELO_BIN, world.env());
    auto reset = program.call(1, "reset_chatgpt_login", json::object(), 40s);
    ASSERT_TRUE(reset);
    EXPECT_EQ((*reset)["error"], "无法安全识别客户端进程（启动项的运行方式不受支持），未做任何更改。");
    EXPECT_TRUE(running(client));
    EXPECT_TRUE(running(bystander));
    EXPECT_FALSE(fs::exists(world.codex_dir()));

    program.finish(10s);
    end({client, bystander});
    reap();
}

// A stop that leaves the app running is no restart: an instance that hands
// its lock to a copy of itself as it is asked to quit (the copy runs on, out
// of the family that was listed), and a lock of another host, which keeps
// the app from starting here. Neither is signalled; the reset refuses with
// the stop's message before anything changes, and nothing new is started.
TEST_F(ClientLayouts, AStopThatLeavesTheAppRunningIsNoRestart) {
    const std::string_view not_stopped = "客户端未能退出，请完全退出 ChatGPT / Codex 后重试。";
    for (const bool other_host : {false, true}) {
        SCOPED_TRACE(other_host ? "another host owns the lock" : "the app survives its stop");
        World world(/*with_client=*/false);
        test::ScopedEnv config("XDG_CONFIG_HOME", (world.root() / "config").string());
        test::ScopedEnv path("PATH", (world.root() / "data/usr/bin").string() + ":" + std::getenv("PATH"));
        install_layout(world, "official", other_host ? std::vector<std::string>{} : std::vector<std::string>{"survive-term"});
        const fs::path program = world.root() / "data/usr/lib/chatgpt/ChatGPT";
        const Looks main{program, ""};
        const fs::path lock = world.root() / "config/Codex/SingletonLock";
        const std::string elsewhere = "elsewhere.example-" + std::to_string(getpid());

        if (other_host) {
            fs::create_directories(lock.parent_path());
            fs::create_symlink(elsewhere, lock);
        } else {
            spawn({(world.root() / "data/usr/bin/chatgpt").string()});
        }
        const std::vector<int> before = other_host ? std::vector<int>{} : family(Layout{{}, false, main, 4, {}}, {});
        if (!other_host) {
            ASSERT_EQ(before.size(), 5u);
        }

        StdioChild program_run(NURELO_BIN, world.env());
        const std::string auth = R"({"OPENAI_API_KEY":"sk-untouched"})";
        write(world.codex_dir() / "auth.json", auth);
        auto reset = program_run.call(1, "reset_chatgpt_login", json::object(), 40s);
        ASSERT_TRUE(reset);
        EXPECT_EQ((*reset)["error"], std::string(not_stopped));
        EXPECT_EQ(read_file(world.codex_dir() / "auth.json"), auth);
        // Nothing new runs the program: at most the surviving copy.
        std::size_t mains = 0;
        for (const auto& p : processes())
            if (main(p) && p.cmdline.find("--type=") == std::string::npos) ++mains;
        EXPECT_EQ(mains, other_host ? 0u : 1u);
        if (other_host) {
            std::error_code ec;
            EXPECT_EQ(fs::read_symlink(lock, ec), fs::path(elsewhere)) << "the lock was changed";
        }
        program_run.finish(10s);
        reap();
    }
}

// A lock that names a process of this host that is not the app (a live
// stranger whose pid was the app's before a crash and a reboot, or pid 1)
// is stale, as the app itself finds it: with no app running, the reset and
// the configuration each restart it at once, the stranger is never
// signalled, and one app runs afterwards.
TEST_F(ClientLayouts, AStaleInstanceLockDoesNotBlockTheRestart) {
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    for (const bool stranger_lives : {true, false}) {
        SCOPED_TRACE(stranger_lives ? "a live stranger" : "pid 1");
        World world(/*with_client=*/false);
        test::ScopedEnv config("XDG_CONFIG_HOME", (world.root() / "config").string());
        test::ScopedEnv path("PATH", (world.root() / "data/usr/bin").string() + ":" + std::getenv("PATH"));
        install_layout(world, "official");
        const Looks main{world.root() / "data/usr/lib/chatgpt/ChatGPT", ""};
        const fs::path signals = world.root() / "stranger.signals";
        int stranger = 1;
        if (stranger_lives) {
            copy_program(world.root() / "stranger");
            stranger = spawn({(world.root() / "stranger").string(), "--record=" + signals.string()});
        }
        const fs::path lock = world.root() / "config/Codex/SingletonLock";

        StdioChild program(NURELO_BIN, world.env());
        auto login = program.call("login", "login",
                                  {{"email", test::kDemoEmail}, {"password", test::kDemoPassword},
                                   {"rememberCredentials", false}});
        ASSERT_TRUE(login && login->contains("ok")) << (login ? login->dump() : "no answer");
        const json calls[][2] = {{"reset_chatgpt_login", json::object()},
                                 {"enable_codex", {{"groupId", 1}, {"keyId", 101}, {"model", "gpt-6-sol"}}}};
        std::vector<int> ended;
        for (const auto& [cmd, args] : calls) {
            SCOPED_TRACE(cmd.get<std::string>());
            end(ended);
            ASSERT_TRUE(eventually([&] {
                for (const auto& p : processes())
                    if (main(p)) return false;
                return true;
            })) << "the app of the last command still runs";
            fs::remove(lock);
            fs::create_directories(lock.parent_path());
            fs::create_symlink(std::string(host) + "-" + std::to_string(stranger), lock);

            auto answer = program.call(cmd, cmd.get<std::string>(), args, 40s);
            ASSERT_TRUE(answer);
            ASSERT_TRUE((*answer)["ok"].is_object()) << answer->dump();
            EXPECT_EQ((*answer)["ok"]["launch_error"], nullptr) << answer->dump();
            EXPECT_EQ((*answer)["ok"]["desktop_client"], true);
            ended = family(Layout{{}, false, main, 4, {}}, {});
            EXPECT_EQ(ended.size(), 5u) << "the app does not run";
            if (stranger_lives) {
                EXPECT_TRUE(running(stranger));
                EXPECT_EQ(read_file(signals).value_or(""), "");
            }
        }
        program.finish(10s);
        end(ended);
        if (stranger_lives) end({stranger});
        reap();
    }
}

// Two programs restarting the app at once, round after round: two
// configurations, a configuration and a reset, two resets. One restart runs
// at a time, so no stop ends what the other program has just started: every
// answer says the app was restarted, and it was (the app that runs
// afterwards started after both commands were sent), and one app runs.
TEST_F(ClientLayouts, TwoProgramsRestartingAtOnce) {
    World world(/*with_client=*/false);
    test::ScopedEnv config("XDG_CONFIG_HOME", (world.root() / "config").string());
    test::ScopedEnv path("PATH", (world.root() / "data/usr/bin").string() + ":" + std::getenv("PATH"));
    install_layout(world, "official");
    const Looks main{world.root() / "data/usr/lib/chatgpt/ChatGPT", ""};
    const Layout app{{}, false, main, 4, {}};

    std::vector<std::unique_ptr<StdioChild>> programs;
    for (int p = 0; p < 2; ++p) {
        programs.push_back(std::make_unique<StdioChild>(NURELO_BIN, world.env()));
        auto login = programs.back()->call("login", "login",
                                           {{"email", test::kDemoEmail}, {"password", test::kDemoPassword},
                                            {"rememberCredentials", false}});
        ASSERT_TRUE(login && login->contains("ok")) << (login ? login->dump() : "no answer");
    }
    auto first = programs[0]->call("first", "reset_chatgpt_login", json::object(), 40s);
    ASSERT_TRUE(first && (*first)["ok"]["launch_error"].is_null()) << (first ? first->dump() : "no answer");
    std::vector<int> running_app = family(app, {});
    ASSERT_EQ(running_app.size(), 5u);

    const long ticks = sysconf(_SC_CLK_TCK);
    auto boot_ticks = [&] {
        timespec now{};
        clock_gettime(CLOCK_BOOTTIME, &now);
        return static_cast<unsigned long long>(now.tv_sec) * static_cast<unsigned long long>(ticks) +
               static_cast<unsigned long long>(now.tv_nsec) / (1000000000ULL / static_cast<unsigned long long>(ticks));
    };
    const json enable_a = {{"groupId", 1}, {"keyId", 101}, {"model", "gpt-6-sol"}};
    const json enable_b = {{"groupId", 1}, {"keyId", 102}, {"model", "gpt-6.1-sol"}};
    const std::pair<const char*, json> pairs[][2] = {
        {{"enable_codex", enable_a}, {"enable_codex", enable_b}},
        {{"enable_codex", enable_a}, {"reset_chatgpt_login", json::object()}},
        {{"reset_chatgpt_login", json::object()}, {"reset_chatgpt_login", json::object()}},
    };
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round + 1));
        const auto& pair = pairs[round % 3];
        const unsigned long long sent = boot_ticks();
        for (int p = 0; p < 2; ++p) {
            programs[static_cast<std::size_t>(p)]->send(
                {{"id", round}, {"cmd", pair[p].first}, {"args", pair[p].second}});
        }
        for (int p = 0; p < 2; ++p) {
            auto got = programs[static_cast<std::size_t>(p)]->answer(round, 90s);
            ASSERT_TRUE(got) << "no answer from program " << p;
            const json& a = got->answer;
            ASSERT_TRUE(a.contains("ok")) << pair[p].first << ": " << a.dump();
            EXPECT_EQ(a["ok"]["launch_error"], nullptr) << pair[p].first << ": " << a.dump();
            EXPECT_EQ(a["ok"]["desktop_client"], true);
        }
        std::set<int> old(running_app.begin(), running_app.end());
        for (int pid : running_app) EXPECT_FALSE(running(pid)) << "the app of the last round still runs: " << pid;
        running_app = family(app, old);
        ASSERT_EQ(running_app.size(), 5u) << "the app does not run";
        std::size_t mains = 0;
        for (const auto& p : processes())
            if (main(p) && p.cmdline.find("--type=") == std::string::npos) ++mains;
        EXPECT_EQ(mains, 1u) << "one app, not two";
        const auto st = core::proc_stat(running_app.front());
        ASSERT_TRUE(st);
        EXPECT_GE(st->start_time, sent) << "the app that runs started before the commands were sent";
    }
    for (auto& program : programs) program->finish(10s);
    end(running_app);
    reap();
}

}  // namespace
}  // namespace tandrel::test::platform_layouts_test

// The Exec-line reader (src/backend/linux/exec_line.hpp) on its own: one
// table, every interpreter and launcher it knows, and what it refuses.
#include <gtest/gtest.h>

#include <set>

#include "backend/linux/desktop_entry.hpp"
#include "backend/linux/exec_line.hpp"

namespace tandrel::test::platform_exec_line_test {
namespace {

using namespace backend;
using namespace backend::linux_;

using Kind = ExecReading::Kind;

// One case: a command line, optionally the script header behind it, and the reading both should
// lead to. The last three members are compared for interpreted rows alone, so rows of another kind
// leave them at their defaults.
struct Row {
    std::string exec;    // the Exec value
    // Empty means the program is not a script, and the reading of the Exec value is then final.
    std::string script;  // the program's `#!` line, when the program is a script
    Kind kind;
    // The name held in the interpreter table, without path or version: python3.11 is expected as
    // python, ksh93 as ksh and lua5.4 as lua.
    std::string interp = {};  // for interpreted: the interpreter's name
    // Kept as written in the command and not resolved, so "sh client.sh" expects the bare
    // client.sh.
    std::string target = {};  // and its target as named
    // Options after the target do not count: client.sh followed by --flag stays false, while
    // client.sh followed by /opt/app/data is true.
    bool operands = false;    // and the target is handed operands
};

// Sets the reason and leaves the kind at its default. The rows whose value cannot be split expect
// unmatchable, so they depend on that default.
ExecReading refusal(std::string_view why) {
    ExecReading r;
    r.reason = why;
    return r;
}

// What the reader decides for a row, read again as the script's command when
// the program is a script (as desktop_entry.cpp does once it has read it).
ExecReading read_row(const Row& row) {
    // Splitting comes first because the reader works on words. A value that fails here, such as
    // one with an unclosed quote, never reaches read_command.
    auto argv = split_exec(row.exec);
    if (!argv) return refusal("cannot be split");
    ExecReading r = read_command(*argv);
    // The script header matters only while the first reading is a program or a runner. An
    // interpreted reading already names its target, and a refusal stays a refusal whatever the
    // program's file says.
    if (row.script.empty() || r.kind == Kind::interpreted || r.kind == Kind::unmatchable) return r;
    // The header is followed by a line break and a dummy body so that it looks like the start of a
    // real script. For /opt/app/wrapper with "#!/bin/sh -e", the command built here must read as
    // sh running /opt/app/wrapper. A header with nothing after "#!" ends in the refusal below.
    auto command = script_command(row.script + "\nbody\n", r.argv);
    if (!command || command->empty()) return refusal("an unusable #! line");
    // The header is followed once only: whatever the second reading says is the result. That is
    // how "/usr/bin/xvfb-run /opt/codex/codex" turns from a runner into sh with the target
    // /usr/bin/xvfb-run and one operand.
    return read_command(*command);
}

// A new entry in the interpreter or launcher table needs a row here, or the coverage checks at the
// end of the test fail. For an interpreter, that row must have it as the first word of the Exec
// value.
const Row kRows[] = {
    // Programs the reader does not know: the application itself, unless they
    // are handed something to run.
    {"/opt/codex/codex", "", Kind::program},
    {"/opt/codex/codex --no-sandbox %U", "", Kind::program},
    {"env -i FOO=1 -u BAR -- /opt/codex/codex", "", Kind::program},
    {"nice -n 5 setsid -f nohup -- /opt/codex/codex %F", "", Kind::program},
    {"/usr/bin/time -o /dev/null /opt/codex/codex", "", Kind::runner},
    {"xvfb-run /opt/codex/codex", "", Kind::runner},
    // A runner that is a script: refused where it lies among other programs
    // (desktop_entry.cpp), as the operand shows.
    {"/usr/bin/xvfb-run /opt/codex/codex", "#!/bin/sh", Kind::interpreted, "sh", "/usr/bin/xvfb-run", true},
    {"busybox sh /opt/codex/run.sh", "", Kind::runner},
    {"bun /opt/codex/main.ts", "", Kind::runner},
    {"deno run /opt/codex/main.ts", "", Kind::runner},
    {"dotnet /opt/codex/Codex.dll", "", Kind::runner},
    {"julia /opt/codex/main.jl", "", Kind::runner},
    {"/usr/bin/awk -f /opt/codex/client.awk", "", Kind::runner},
    {"/opt/codex/client.awk", "#!/usr/bin/awk -f", Kind::runner},
    {"/opt/codex/client.ts", "#!/usr/bin/env -S deno run", Kind::unmatchable},
    {"/opt/codex/broken", "#!", Kind::unmatchable},
    // env, setsid and nice doing more than run the program.
    {"env -S '/opt/codex/codex'", "", Kind::unmatchable},
    {"env -C /tmp /opt/codex/codex", "", Kind::unmatchable},
    {"setsid --bogus /opt/codex/codex", "", Kind::unmatchable},
    {"env", "", Kind::unmatchable},
    // Every interpreter: the target it runs, and what hides the target.
    {"sh /opt/app/client.sh", "", Kind::interpreted, "sh", "/opt/app/client.sh"},
    {"sh /opt/app/client.sh /opt/app/data", "", Kind::interpreted, "sh", "/opt/app/client.sh", true},
    {"env sh -e -o posix /opt/app/client.sh --flag", "", Kind::interpreted, "sh", "/opt/app/client.sh"},
    {"/opt/app/wrapper", "#!/bin/sh -e", Kind::interpreted, "sh", "/opt/app/wrapper"},
    {"/opt/app/wrapper", "#!/usr/bin/env bash", Kind::interpreted, "bash", "/opt/app/wrapper"},
    {"sh client.sh", "", Kind::interpreted, "sh", "client.sh"},
    {"sh -c /opt/codex/codex", "", Kind::unmatchable},
    {"sh -ec /opt/codex/codex", "", Kind::unmatchable},
    {"sh -s", "", Kind::unmatchable},
    {"sh", "", Kind::unmatchable},
    {"bash --rcfile /opt/app/rc /opt/app/client.sh", "", Kind::interpreted, "bash", "/opt/app/client.sh"},
    {"bash --command true", "", Kind::unmatchable},
    {"dash -- /opt/app/client.sh", "", Kind::interpreted, "dash", "/opt/app/client.sh"},
    {"zsh -O extglob /opt/app/client.zsh", "", Kind::interpreted, "zsh", "/opt/app/client.zsh"},
    {"ksh93 /opt/app/client.ksh", "", Kind::interpreted, "ksh", "/opt/app/client.ksh"},
    {"mksh -", "", Kind::unmatchable},
    {"fish /opt/app/client.fish", "", Kind::interpreted, "fish", "/opt/app/client.fish"},
    {"csh /opt/app/client.csh", "", Kind::interpreted, "csh", "/opt/app/client.csh"},
    {"tcsh -c true", "", Kind::unmatchable},
    {"python3.11 -W ignore /opt/app/main.py", "", Kind::interpreted, "python", "/opt/app/main.py"},
    {"python3 -m codex", "", Kind::unmatchable},
    {"python -c 'import codex'", "", Kind::unmatchable},
    {"pypy3 /opt/app/main.py", "", Kind::interpreted, "pypy", "/opt/app/main.py"},
    {"node --require /opt/app/hook.js /opt/app/main.js", "", Kind::interpreted, "node", "/opt/app/main.js"},
    {"node -e 'require(1)'", "", Kind::unmatchable},
    {"nodejs /opt/app/main.js", "", Kind::interpreted, "nodejs", "/opt/app/main.js"},
    {"java -cp /opt/app/lib -jar /opt/app/codex.jar", "", Kind::interpreted, "java", "/opt/app/codex.jar"},
    {"java -m codex/app.Main", "", Kind::unmatchable},
    {"perl /opt/app/client.pl", "", Kind::interpreted, "perl", "/opt/app/client.pl"},
    {"perl -e 1", "", Kind::unmatchable},
    {"ruby -I /opt/app/lib /opt/app/client.rb", "", Kind::interpreted, "ruby", "/opt/app/client.rb"},
    {"ruby -e 1", "", Kind::unmatchable},
    {"php -f /opt/app/client.php", "", Kind::interpreted, "php", "/opt/app/client.php"},
    {"php -r 'echo 1;'", "", Kind::unmatchable},
    {"lua5.4 /opt/app/client.lua", "", Kind::interpreted, "lua", "/opt/app/client.lua"},
    {"luajit -e 1", "", Kind::unmatchable},
    {"tclsh8.6 /opt/app/client.tcl", "", Kind::interpreted, "tclsh", "/opt/app/client.tcl"},
    {"wish /opt/app/client.tcl", "", Kind::interpreted, "wish", "/opt/app/client.tcl"},
    {"Rscript /opt/app/client.R", "", Kind::interpreted, "Rscript", "/opt/app/client.R"},
    {"Rscript -e 1", "", Kind::unmatchable},
    {"gjs -I /opt/app/lib /opt/app/client.js", "", Kind::interpreted, "gjs", "/opt/app/client.js"},
    {"gjs --command 1", "", Kind::unmatchable},
    {"mono /opt/app/Codex.exe", "", Kind::interpreted, "mono", "/opt/app/Codex.exe"},
    {"electron /opt/app", "", Kind::interpreted, "electron", "/opt/app"},
    {"electron -i", "", Kind::unmatchable},
    {"/opt/app/client.py", "#!/usr/bin/python3", Kind::interpreted, "python", "/opt/app/client.py"},
    // Launchers start the application some other way.
    {"flatpak run com.openai.codex", "", Kind::unmatchable},
    {"snap run codex", "", Kind::unmatchable},
    {"gtk-launch com.openai.codex", "", Kind::unmatchable},
    {"gio launch /opt/codex.desktop", "", Kind::unmatchable},
    {"xdg-open /opt/codex", "", Kind::unmatchable},
    {"kioclient exec /opt/codex", "", Kind::unmatchable},
    {"kioclient5 exec /opt/codex", "", Kind::unmatchable},
    {"sudo /opt/codex/codex", "", Kind::unmatchable},
    {"pkexec /opt/codex/codex", "", Kind::unmatchable},
    {"su -c /opt/codex/codex", "", Kind::unmatchable},
    {"doas /opt/codex/codex", "", Kind::unmatchable},
    {"runuser -u u /opt/codex/codex", "", Kind::unmatchable},
    {"firejail /opt/codex/codex", "", Kind::unmatchable},
    {"bwrap --bind / / /opt/codex/codex", "", Kind::unmatchable},
    {"systemd-run --user /opt/codex/codex", "", Kind::unmatchable},
    {"dbus-run-session /opt/codex/codex", "", Kind::unmatchable},
    {"dbus-launch /opt/codex/codex", "", Kind::unmatchable},
    {"timeout 1000 /opt/codex/codex", "", Kind::unmatchable},
    {"/usr/bin/timeout 1000 /opt/codex/codex", "", Kind::unmatchable},
    {"stdbuf -o0 /opt/codex/codex", "", Kind::unmatchable},
    {"taskset 1 /opt/codex/codex", "", Kind::unmatchable},
    {"ionice -c3 /opt/codex/codex", "", Kind::unmatchable},
    {"chrt 0 /opt/codex/codex", "", Kind::unmatchable},
    {"flock /tmp/l /opt/codex/codex", "", Kind::unmatchable},
    {"xterm -e /opt/codex/codex", "", Kind::unmatchable},
    {"x-terminal-emulator -e /opt/codex/codex", "", Kind::unmatchable},
    {"env nice /usr/bin/flatpak run com.openai.codex", "", Kind::unmatchable},
    // What cannot be split at all.
    {"\"/opt/codex/codex", "", Kind::unmatchable},
    {"%U", "", Kind::unmatchable},
};

// Kinds are compared by these words so that a failed expectation prints, for example, "runner"
// against "program" instead of a raw enum value.
std::string_view kind_name(Kind k) {
    switch (k) {
    case Kind::program: return "program";
    case Kind::runner: return "runner";
    case Kind::interpreted: return "interpreted";
    case Kind::unmatchable: return "unmatchable";
    }
    // Reached only by a value outside the four enumerators. Leaving out a default label lets
    // compilers that check switches report a newly added kind.
    return "?";
}

// Checks two things in one pass: that each row reads as stated, and which table entries the rows
// have touched. The two sets gathered on the way are compared with the tables after the loop.
TEST(ExecLine, EveryInterpreterLauncherAndRefusal) {
    std::set<std::string> interpreters_seen, launchers_seen;
    for (const auto& row : kRows) {
        SCOPED_TRACE(row.exec + (row.script.empty() ? "" : " (a script: " + row.script + ")"));
        const ExecReading r = read_row(row);
        EXPECT_EQ(kind_name(r.kind), kind_name(row.kind)) << r.reason;
        if (row.kind == Kind::interpreted) {
            // Asserted, not expected, because the next line dereferences it. A null interpreter
            // ends the whole test, so later rows and the coverage checks do not run.
            ASSERT_NE(r.interp, nullptr);
            EXPECT_EQ(r.interp->name, row.interp);
            EXPECT_EQ(r.target, row.target);
            EXPECT_EQ(r.target_operands, row.operands);
        }
        // Looks at the actual kind, not the row's, so a refusal that was not expected must also
        // carry a reason.
        if (r.kind == Kind::unmatchable) {
            EXPECT_FALSE(r.reason.empty());
        }
        // The raw words are split again because read_row returns only the final reading. Values
        // that cannot be split add nothing to the coverage, and a successful split must hold at
        // least one word for the index below.
        if (auto argv = split_exec(row.exec)) {
            // Only the first word counts, so "env sh ..." or a "#!/usr/bin/env bash" header does
            // not cover sh or bash; the rows that start with those names do.
            if (const Interpreter* i = interpreter_named((*argv)[0])) interpreters_seen.insert(std::string(i->name));
            // Any word may be the launcher, so "env nice /usr/bin/flatpak run ..." covers flatpak.
            // The folder is cut off: /usr/bin/timeout is stored as timeout. Without a slash, rfind
            // gives npos, adding 1 wraps to 0, and the whole word is kept.
            for (const auto& a : *argv)
                if (launcher_named(a)) launchers_seen.insert(a.substr(a.rfind('/') + 1));
        }
    }
    // Every entry of both tables has a row.
    for (const auto& i : interpreters()) EXPECT_TRUE(interpreters_seen.contains(std::string(i.name))) << "no row for " << i.name;
    // The words were stored as the rows spell them, so each launcher needs a row with exactly its
    // table name.
    for (auto l : launchers()) EXPECT_TRUE(launchers_seen.contains(std::string(l))) << "no row for " << l;
}

// Folders that hold other programs: the usual ones, the user's own, and PATH.
TEST(ExecLine, FoldersOfOtherPrograms) {
    // The first argument is the home folder, the second a PATH value with one relative entry and
    // one, /usr/bin, that is also among the usual folders.
    const auto folders = program_folders("/home/u", "/opt/tools/bin:relative:/usr/bin");
    // A set makes the checks independent of the order of the folders and of duplicates.
    const std::set<std::string> set(folders.begin(), folders.end());
    for (const char* f : {"/bin", "/usr/bin", "/usr/local/bin", "/home/u/.local/bin", "/home/u/bin", "/opt/tools/bin"})
        EXPECT_TRUE(set.contains(f)) << f;
    // A relative PATH entry has no fixed place, as it depends on the working directory, so it must
    // be dropped.
    EXPECT_FALSE(set.contains("relative"));
    // An application's own folder must stay out, since it is neither a usual folder nor in the
    // given PATH.
    EXPECT_FALSE(set.contains("/opt/codex"));
}

// What a launcher script runs, read from its text alone: the one program
// that every `exec` names, outright or by its name beside the script.
TEST(ExecLine, LauncherScriptsAreReadForTheProgramTheyExec) {
    // Stands for the folder the script lies in. It is passed in as text, so nothing has to exist
    // on disk.
    const std::string here = "/usr/lib/chatgpt";
    // A name directly below an expansion counts as lying beside the script, even for a variable
    // the script never sets: "$HERE"/app gives /usr/lib/chatgpt/app. A deeper path, "..", or a
    // name with a space gives no target. Bare names and ./ paths are refused too, since they
    // depend on PATH or the working directory.
    const struct {
        const char* script;
        // Empty covers both a script without a usable exec and one whose exec lines name different
        // programs.
        std::optional<std::string> target;
    } cases[] = {
        {"#!/bin/sh\nexec \"$(dirname \"$(readlink -f \"$0\")\")/ChatGPT\" \"$@\"\n", here + "/ChatGPT"},
        {"#!/bin/sh\nexec /opt/codex-desktop/start.sh \"$@\"\n", "/opt/codex-desktop/start.sh"},
        {"#!/bin/bash\nSCRIPT_DIR=\"$(cd \"$(dirname \"$0\")\" && pwd)\"\n"
         "exec \"$SCRIPT_DIR/electron\" --no-sandbox --class=codex-desktop \"$@\"\n",
         here + "/electron"},
        {"#!/bin/sh\n  exec '/opt/x/app' --flag\n", "/opt/x/app"},
        {"#!/bin/sh\nexec \"${0%/*}/codex\"\n", here + "/codex"},
        {"#!/bin/sh\n# exec /opt/x/commented\nexec /opt/x/app\n", "/opt/x/app"},
        // The same program on both branches is still one.
        {"#!/bin/sh\nif [ -n \"$A\" ]; then\n exec /opt/x/app --a\nfi\nexec /opt/x/app\n", "/opt/x/app"},
        // Not one program, or not one that can be named.
        {"#!/bin/sh\nexec /opt/x/app\nexec /opt/y/other\n", std::nullopt},
        {"#!/bin/sh\nexec sleep 1000\n", std::nullopt},
        {"#!/bin/sh\nexec \"$@\"\n", std::nullopt},
        {"#!/bin/sh\nexec \"$APP\"\n", std::nullopt},
        {"#!/bin/sh\nexec ./ChatGPT\n", std::nullopt},
        {"#!/bin/sh\nexec -a chatgpt /opt/x/app\n", std::nullopt},
        {"#!/bin/sh\nexec \"$(dirname \"$0\")/../bin/app\"\n", std::nullopt},
        {"#!/bin/sh\nexec \"$HERE/bin/app\"\n", std::nullopt},
        {"#!/bin/sh\nexec \"$HERE\"/app\n", here + "/app"},
        {"#!/bin/sh\nexec \"$(dirname \"$0\")/a b\"\n", std::nullopt},
        {"#!/bin/sh\nexec \"$(dirname \"$0\")/..\"\n", std::nullopt},
        {"#!/bin/sh\necho no exec here\n", std::nullopt},
        {"#!/bin/sh\nexecute /opt/x/app\n", std::nullopt},
        {"#!/bin/sh\nexec\n", std::nullopt},
    };
    // An empty optional equals only another empty one, so a refused script must yield no target at
    // all, not an empty string. The script text is printed because the cases have no names.
    for (const auto& c : cases) EXPECT_EQ(exec_target(c.script, here), c.target) << c.script;
}

}  // namespace
}  // namespace tandrel::test::platform_exec_line_test

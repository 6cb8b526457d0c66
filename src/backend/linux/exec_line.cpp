// Reading an Exec line: the tables of interpreters and launchers and the
// rules of exec_line.hpp, as string logic only.
#include "backend/linux/exec_line.hpp"

#include <glib.h>

#include <algorithm>
#include <cctype>

namespace tandrel::backend::linux_ {

namespace {

// A path without a slash is already a bare name and comes back whole; one that ends in a slash
// gives an empty name, which matches no table entry.
std::string_view base_name(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// "python3.11" -> "python", "ksh93" -> "ksh": the interpreter's name without
// its version.
std::string_view unversioned(std::string_view name) {
    // "python3.11" loses 1, 1, the dot and 3, and the loop stops at "n". A name made only of
    // digits and dots ends up empty. The cast is needed because isdigit is undefined for a
    // negative char, which any non-ASCII byte may be.
    while (!name.empty() && (std::isdigit(static_cast<unsigned char>(name.back())) || name.back() == '.'))
        name.remove_suffix(1);
    return name;
}

bool contains(const std::vector<std::string_view>& list, std::string_view s) {
    return std::find(list.begin(), list.end(), s) != list.end();
}

// Desktop entry field codes stand for files and names the launcher adds.
bool field_code(std::string_view arg) {
    static constexpr std::string_view kCodes[] = {"%f", "%F", "%u", "%U", "%d", "%D", "%n",
                                                  "%N", "%i", "%c", "%k", "%v", "%m"};
    return std::find(std::begin(kCodes), std::end(kCodes), arg) != std::end(kCodes);
}

// An argument that is not an option: a file, a program, a word for the
// program to act on.
bool operand(std::string_view a) { return a.empty() || a == "-" || a.front() != '-'; }

// The position of the target in `args`; nullopt when none can be named.
std::optional<std::size_t> target_index(const Interpreter& interp, const std::vector<std::string>& args) {
    // The order of the tests matters: the refused options are checked before the general option
    // test, which would otherwise skip "-c" and take the inline code after it for a file. For
    // python, "-W ignore app.py" skips two arguments and gives index 2.
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (!interp.target_flag.empty() && a == interp.target_flag)
            return i + 1 < args.size() ? std::optional(i + 1) : std::nullopt;
        if (a == "--") return i + 1 < args.size() ? std::optional(i + 1) : std::nullopt;
        if (contains(interp.refused, a)) return std::nullopt;
        // Only single-dash clusters longer than one letter get here, so "-ec" is refused for a
        // shell while "--norc" is not searched. With empty `refused_letters` nothing is found and
        // the option is skipped below.
        if (a.size() > 2 && a[0] == '-' && a[1] != '-' && a.find_first_of(interp.refused_letters) != std::string::npos)
            return std::nullopt;
        // A plus sign starts an option only with a single letter after it, as in "+x"; a longer
        // word such as "+file" is a target.
        if (a.size() > 1 && (a.front() == '-' || (a.front() == '+' && a.size() == 2))) {
            if (contains(interp.with_value, a)) ++i;
            continue;
        }
        // A target that reads standard input cannot be named either.
        if (a == "-") return std::nullopt;
        // An empty argument also counts as the target here; read_command refuses it afterwards.
        return i;
    }
    // Only options were given, so the interpreter names no file.
    return std::nullopt;
}

}  // namespace

// Works on `argv` in place, one wrapper per round, so "env nohup app" takes two rounds and stops
// at "app" in the third. When it returns false, `argv` may already have lost the wrappers in front
// of the one that failed.
bool look_through(std::vector<std::string>& argv) {
    for (int round = 0; round < 8 && !argv.empty(); ++round) {
        // This is a view into argv[0], which the erase below invalidates, so it is taken afresh
        // each round.
        const std::string_view name = base_name(argv[0]);
        std::size_t i = 1;
        if (name == "env") {
            // For "env -u LANG FOO=1 /opt/x/app", "-u" skips LANG with it, FOO=1 is passed over as
            // an assignment, and the loop stops with `i` at 4, the program.
            for (; i < argv.size(); ++i) {
                const std::string& a = argv[i];
                if (a == "--") { ++i; break; }
                if (a == "-i" || a == "--ignore-environment" || a == "-") continue;
                if (a == "-u" || a == "--unset") { ++i; continue; }
                if (a.starts_with("--unset=") || (a.starts_with("-u") && a.size() > 2)) continue;
                // Any other option may change what is run or where, so the line is given up rather
                // than guessed at.
                if (a.starts_with("-")) return false;
                if (a.find('=') != std::string::npos) continue;
                break;
            }
        } else if (name == "nohup") {
            if (i < argv.size() && argv[i] == "--") ++i;
        } else if (name == "setsid") {
            for (; i < argv.size(); ++i) {
                const std::string& a = argv[i];
                if (a == "--") { ++i; break; }
                if (a == "-f" || a == "--fork" || a == "-w" || a == "--wait" || a == "-c" || a == "--ctty") continue;
                if (a.starts_with("-")) return false;
                break;
            }
        } else if (name == "nice") {
            // The adjustment may be its own argument ("-n 10") or joined to the option ("-n10",
            // "-10"); only the first form skips two arguments.
            for (; i < argv.size(); ++i) {
                const std::string& a = argv[i];
                if (a == "--") { ++i; break; }
                if (a == "-n" || a == "--adjustment") { ++i; continue; }
                if (a.starts_with("--adjustment=") || (a.starts_with("-") && a.size() > 1)) continue;
                break;
            }
        } else {
            return true;
        }
        // `i` can pass the end: for "env -u" with nothing after it, it reaches 3 while the size is
        // 2. The clamp then empties `argv`, which ends the loop and returns false.
        argv.erase(argv.begin(), argv.begin() + static_cast<std::ptrdiff_t>(std::min(i, argv.size())));
    }
    // Reached when nothing is left to run or after eight wrappers. A ninth wrapper other than env
    // is left in place and read_command judges it like any other program.
    return !argv.empty() && base_name(argv[0]) != "env";
}

namespace {

// `kind` keeps its default, unmatchable. `reason` is only a view, so callers must pass text that
// outlives the reading, such as a string literal.
ExecReading refused(std::vector<std::string> argv, std::string_view reason) {
    ExecReading r;
    r.argv = std::move(argv);
    r.reason = reason;
    return r;
}

}  // namespace

// Built once and never changed afterwards: interpreter_named hands out pointers into this vector,
// and readings keep them.
const std::vector<Interpreter>& interpreters() {
    static const std::vector<Interpreter> table = [] {
        std::vector<Interpreter> t;
        // The letters "cs" catch "-c" and "-s" inside a cluster, which the exact comparison with
        // the refused list would miss.
        for (std::string_view shell : {"sh", "bash", "dash", "zsh", "ksh", "mksh", "fish", "csh", "tcsh"})
            t.push_back({shell, {"-c", "-s", "-", "--command"}, {"-o", "+o", "-O", "+O", "--rcfile", "--init-file"}, {},
                         "cs"});
        for (std::string_view py : {"python", "pypy"}) t.push_back({py, {"-c", "-m", "-"}, {"-W", "-X", "-Q"}, {}, {}});
        for (std::string_view node : {"node", "nodejs"})
            t.push_back({node, {"-e", "--eval", "-p", "--print", "-"}, {"-r", "--require", "--import", "--loader"}, {},
                         {}});
        t.push_back({"java", {"-m", "--module", "--source"},
                     {"-cp", "-classpath", "--class-path", "-p", "--module-path", "--add-modules"}, "-jar", {}});
        t.push_back({"perl", {"-e", "-E", "-"}, {}, {}, {}});
        t.push_back({"ruby", {"-e", "-C", "-"}, {"-I", "-r"}, {}, {}});
        t.push_back({"php", {"-r", "-R", "-B", "-E", "-F", "-a"}, {"-c", "-d", "-z"}, "-f", {}});
        for (std::string_view lua : {"lua", "luajit"}) t.push_back({lua, {"-e", "-"}, {"-l"}, {}, {}});
        for (std::string_view tcl : {"tclsh", "wish"}) t.push_back({tcl, {}, {}, {}, {}});
        t.push_back({"Rscript", {"-e"}, {}, {}, {}});
        t.push_back({"gjs", {"-c", "--command"}, {"-I", "--include-path"}, {}, {}});
        t.push_back({"mono", {}, {}, {}, {}});
        t.push_back({"electron", {"-e", "--eval", "-p", "--print", "-i", "--interactive"}, {"-r", "--require"}, {}, {}});
        return t;
    }();
    return table;
}

// Programs that start the application some other way (in a sandbox, as
// another user, through another launcher): what runs is not theirs to match.
const std::vector<std::string_view>& launchers() {
    // Compared with the exact base name, without removing a version, which is why both kioclient
    // and kioclient5 are listed.
    static const std::vector<std::string_view> list = {
        "flatpak", "snap",    "gtk-launch",  "gio",         "xdg-open",         "kioclient",   "kioclient5",
        "sudo",    "pkexec",  "su",          "doas",        "runuser",          "firejail",    "bwrap",
        "systemd-run", "dbus-run-session", "dbus-launch", "timeout", "stdbuf", "taskset", "ionice",
        "chrt",    "flock",   "xterm",       "x-terminal-emulator",
    };
    return list;
}

// "/usr/bin/lua5.4" becomes "lua" and matches. Only a trailing version is removed, so a name such
// as "python3-config" matches nothing.
const Interpreter* interpreter_named(std::string_view program) {
    const std::string_view name = base_name(program);
    for (const auto& i : interpreters())
        if (unversioned(name) == i.name || name == i.name) return &i;
    return nullptr;
}

bool launcher_named(std::string_view program) { return contains(launchers(), base_name(program)); }

// `args` must not include the interpreter itself. An empty argument in the target's place comes
// back as an empty string, not as nullopt.
std::optional<std::string> interpreter_target(const Interpreter& interp, const std::vector<std::string>& args) {
    const auto i = target_index(interp, args);
    if (!i) return std::nullopt;
    return args[*i];
}

std::optional<std::vector<std::string>> split_exec(std::string_view exec) {
    const std::string text(exec);
    gchar** raw = nullptr;
    // Parsing fails on an unclosed quote and on text that holds only blanks.
    if (text.empty() || !g_shell_parse_argv(text.c_str(), nullptr, &raw, nullptr)) return std::nullopt;
    g_auto(GStrv) parsed = raw;
    std::vector<std::string> argv;
    // A code is dropped only when it is the whole argument: "--url=%u" stays as it is. Dropping
    // matters for the verdict, since a "%U" left behind would count as an operand and turn a plain
    // program into a runner.
    for (gchar** a = parsed; *a; ++a)
        if (!field_code(*a)) argv.emplace_back(*a);
    if (argv.empty() || argv[0].empty()) return std::nullopt;
    return argv;
}

// With "#!/usr/bin/env python3" and argv {"/opt/x/run", "--a"} the result is {"/usr/bin/env",
// "python3", "/opt/x/run", "--a"}, which read_command can then look through.
std::optional<std::vector<std::string>> script_command(std::string_view head, const std::vector<std::string>& argv) {
    if (!head.starts_with("#!")) return std::nullopt;
    const auto eol = head.find('\n');
    // Without a newline in `head` the interpreter line may be cut short, so it is not used.
    // read_command refuses the empty command as "nothing to run".
    if (eol == std::string_view::npos || argv.empty()) return std::vector<std::string>{};
    auto trim = [](std::string_view v) {
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
        while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) v.remove_suffix(1);
        return v;
    };
    const std::string_view line = trim(head.substr(2, eol - 2));
    const auto gap = line.find_first_of(" \t");
    std::vector<std::string> command{std::string(line.substr(0, gap))};
    if (command[0].empty()) return std::vector<std::string>{};
    if (gap != std::string_view::npos && !trim(line.substr(gap)).empty())
        command.emplace_back(trim(line.substr(gap)));
    command.insert(command.end(), argv.begin(), argv.end());
    return command;
}

// Wrappers come off first, so that a launcher or interpreter behind them is seen: "env A=1 flatpak
// run x" is refused because of flatpak.
ExecReading read_command(std::vector<std::string> argv, std::string_view resolved) {
    if (argv.empty() || argv[0].empty()) return refused(std::move(argv), "nothing to run");
    if (!look_through(argv)) return refused(std::move(argv), "env or setsid does more than run the program");
    if (launcher_named(argv[0]) || (!resolved.empty() && launcher_named(resolved)))
        return refused(std::move(argv), "a launcher starts the application another way");

    // The name on the line wins; the resolved path is asked only when that name is unknown, as
    // with a link of another name that leads to python3.
    const Interpreter* interp = interpreter_named(argv[0]);
    if (!interp && !resolved.empty()) interp = interpreter_named(resolved);
    // A copy, because `argv` is moved into the result while the arguments are still needed.
    const std::vector<std::string> args(argv.begin() + 1, argv.end());
    ExecReading r;
    if (interp) {
        const auto at = target_index(*interp, args);
        if (!at || args[*at].empty()) return refused(std::move(argv), "inline code, a module or standard input");
        r.kind = ExecReading::Kind::interpreted;
        r.interp = interp;
        r.target = args[*at];
        // Only what follows the target counts: "python app.py --fast" gives false, "python app.py
        // notes.txt" gives true.
        r.target_operands = std::any_of(args.begin() + static_cast<std::ptrdiff_t>(*at) + 1, args.end(),
                                        [](const std::string& a) { return operand(a); });
    } else {
        // An option's separate value counts as an operand too: "app --profile work" is a runner,
        // "app --profile=work" a program.
        const bool operands = std::any_of(args.begin(), args.end(), [](const std::string& a) { return operand(a); });
        r.kind = operands ? ExecReading::Kind::runner : ExecReading::Kind::program;
        if (operands) r.reason = "a program the reader does not know, given something to run";
    }
    r.argv = std::move(argv);
    return r;
}

std::vector<std::string> program_folders(std::string_view home, std::string_view path_list) {
    std::vector<std::string> folders = {"/bin",           "/sbin",           "/usr/bin",  "/usr/sbin",
                                        "/usr/local/bin", "/usr/local/sbin", "/usr/games", "/usr/local/games",
                                        "/snap/bin",      "/usr/libexec"};
    // A home that is empty or relative adds no folders.
    if (!home.empty() && home.front() == '/') {
        folders.push_back(std::string(home) + "/.local/bin");
        folders.push_back(std::string(home) + "/bin");
    }
    // "/a::b:/c" gives "/a" and "/c"; the empty and the relative entry are dropped. The last entry
    // ends at the list's size, which moves `i` past it and stops the loop. Duplicates of the fixed
    // folders are kept.
    std::size_t i = 0;
    while (i <= path_list.size()) {
        const std::size_t end = std::min(path_list.find(':', i), path_list.size());
        const std::string_view dir = path_list.substr(i, end - i);
        if (!dir.empty() && dir.front() == '/') folders.emplace_back(dir);
        i = end + 1;
    }
    return folders;
}

}  // namespace tandrel::backend::linux_

#pragma once
// Reading a desktop entry's Exec line: pure string logic, no file is looked
// at. The caller (desktop_entry.cpp) finds programs on the disk and asks
// again when a program turns out to be a `#!` script.
//
// The reader only classifies a command; desktop_entry.hpp decides, from the
// package's own files beside the program, what is the app. A program the
// code does not know, with no operand, is a plain program; an interpreter
// from the table runs the script (or jar) the line names; `env`, `nohup`,
// `setsid` and `nice` are looked through. Not followed: launchers that
// start the application some other way (`flatpak`, `timeout`, `sudo`, ...),
// inline code or a module instead of a file (`sh -c`, `perl -e`,
// `python -m`), and any program the code does not know that is given an
// operand (`time`, `xvfb-run`, `awk -f`, `busybox sh`, `bun`, `deno`,
// `dotnet`, `julia`): such a runner may run anything, so its processes
// cannot be told apart from the user's own runs of it. Whether the app is
// behind one of them is desktop_entry's to find out.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tandrel::backend::linux_ {

// How an interpreter names the file it runs: options that hide the target
// (inline code, a module, standard input) make its processes impossible to
// tell apart; options that take the next argument as their value are skipped
// with it; `target_flag` names the target outright (java -jar FILE). Shells
// also take their flags in clusters ("-ec"), where `refused_letters` count.
struct Interpreter {
    std::string_view name;
    std::vector<std::string_view> refused;
    std::vector<std::string_view> with_value;
    std::string_view target_flag;
    std::string_view refused_letters;
};

// Every interpreter the reader knows, and every launcher it refuses.
const std::vector<Interpreter>& interpreters();
const std::vector<std::string_view>& launchers();

// The interpreter a program path names ("/usr/bin/python3.11" is "python"),
// or null.
const Interpreter* interpreter_named(std::string_view program);
bool launcher_named(std::string_view program);

// The target an interpreter runs, from the arguments after the interpreter:
// nullopt when it runs none that can be named (inline code, a module).
std::optional<std::string> interpreter_target(const Interpreter& interp, const std::vector<std::string>& args);

// `env`, `nohup`, `setsid` and `nice` in front of the program taken away,
// with their options; false when one of them does more than run the program
// (env -S, env -C, setsid with an option it does not know).
bool look_through(std::vector<std::string>& argv);

// The Exec value split as desktop entries quote it, field
// codes (%U, %f, ...) dropped; nullopt when it cannot be split.
std::optional<std::vector<std::string>> split_exec(std::string_view exec);

// The command a `#!` script runs as, from the script's first bytes: the
// interpreter line split as the kernel splits it (the program, then the rest
// as one argument), then the script as named and its arguments. nullopt when
// `head` is no script; an empty command when its `#!` line is unusable.
std::optional<std::vector<std::string>> script_command(std::string_view head, const std::vector<std::string>& argv);

// What one command runs, once its program is known.
struct ExecReading {
    enum class Kind {
        program,      // a program the reader does not know, with no operand: the application itself
        runner,       // a program the reader does not know, given operands: not followed unless it is a script
        interpreted,  // an interpreter from the table running `target`
        unmatchable,  // not followed; `reason` says which rule
    };
    Kind kind = Kind::unmatchable;
    std::vector<std::string> argv;  // after looking through env, nohup, setsid and nice
    const Interpreter* interp = nullptr;
    std::string target;         // as the line names it (maybe relative)
    bool target_operands = false;  // the target is given operands of its own
    std::string_view reason;
};

// `resolved` is the program's path once found on the disk (links resolved),
// which may name an interpreter or launcher the line itself does not.
ExecReading read_command(std::vector<std::string> argv, std::string_view resolved = {});

// The folders that hold other programs (/usr/bin, /bin, /usr/local/bin,
// ~/.local/bin, ... and every folder on PATH), as named: never a client's own
// folder. The caller resolves them on the disk.
std::vector<std::string> program_folders(std::string_view home, std::string_view path_list);

}  // namespace tandrel::backend::linux_

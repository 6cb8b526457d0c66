// Finding the desktop entry, reading it, and following its launcher chain to
// the program that runs (the rules are in desktop_entry.hpp).
#include "backend/linux/desktop_entry.hpp"

#include <dirent.h>
#include <gio/gdesktopappinfo.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <utility>

#include "core/handle.hpp"

namespace tandrel::backend::linux_ {

using core::os::LookupFailure;

namespace {

// A launcher script is a few lines; anything longer is not followed.
constexpr std::size_t kScriptLimit = 64 * 1024;
constexpr int kChainLimit = 8;
// What an entry runs through is searched for the app this deep, over this
// many words; a package's installed files this deep and this wide.
constexpr int kBehindLimit = 2;
constexpr std::size_t kWordLimit = 16;
constexpr int kTreeDepth = 5;
constexpr std::size_t kTreeLimit = 4096;

std::string env_or_empty(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

// XDG data directories, most important first. Read afresh on every call (GLib
// caches its own copy for the life of the process).
std::vector<std::string> data_dirs() {
    std::vector<std::string> dirs;
    std::string home_data = env_or_empty("XDG_DATA_HOME");
    if (home_data.empty() || home_data.front() != '/') {
        const std::string home = env_or_empty("HOME");
        home_data = home.empty() ? std::string(g_get_home_dir()) + "/.local/share" : home + "/.local/share";
    }
    dirs.push_back(home_data);
    std::string system = env_or_empty("XDG_DATA_DIRS");
    if (system.empty()) system = "/usr/local/share/:/usr/share/";
    std::stringstream list(system);
    for (std::string dir; std::getline(list, dir, ':');)
        if (!dir.empty() && dir.front() == '/') dirs.push_back(dir);
    return dirs;
}

// The desktop entry files `name`.desktop, most important first.
std::vector<std::string> entry_files(std::string_view name) {
    std::vector<std::string> files;
    for (const auto& dir : data_dirs()) {
        std::string file = dir + "/applications/" + std::string(name) + ".desktop";
        struct stat st {};
        if (stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) files.push_back(std::move(file));
    }
    return files;
}

std::optional<std::string> on_path(const std::string& program) {
    if (program.find('/') != std::string::npos) return program;
    g_autofree gchar* found = g_find_program_in_path(program.c_str());
    if (!found) return std::nullopt;
    return std::string(found);
}

bool runnable(const std::string& file) {
    struct stat st {};
    return stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(file.c_str(), X_OK) == 0;
}

// The first bytes of a file, up to `limit`.
std::string head_of(const std::string& file, std::size_t limit) {
    std::ifstream in(file, std::ios::binary);
    std::string head(limit, '\0');
    in.read(head.data(), static_cast<std::streamsize>(limit));
    head.resize(static_cast<std::size_t>(in.gcount()));
    return head;
}

std::vector<std::string> canonical_program_folders() {
    std::vector<std::string> folders;
    for (const auto& named : program_folders(env_or_empty("HOME"), env_or_empty("PATH")))
        if (auto c = canonical(named); c && std::find(folders.begin(), folders.end(), *c) == folders.end())
            folders.push_back(*c);
    return folders;
}

// A browser's web app (Chromium's --app=URL and --app-id=ID, Epiphany's
// application mode) is never the desktop app, whatever its entry is called.
bool web_app(const std::vector<std::string>& argv) {
    return std::any_of(argv.begin(), argv.end(), [](const std::string& a) {
        return a.starts_with("--app=") || a.starts_with("--app-id=") || a == "--application-mode";
    });
}

bool shell_script(std::string_view head) {
    if (!head.starts_with("#!")) return false;
    auto command = script_command(head.substr(0, std::min(head.size(), std::size_t{256})), {"x"});
    if (!command || command->empty()) return false;
    const Interpreter* interp = interpreter_named((*command)[0]);
    if (!interp && command->size() > 1 && (*command)[0].ends_with("/env")) interp = interpreter_named((*command)[1]);
    return interp && !interp->refused_letters.empty();  // the shells
}

// The first word of a command line as the shell splits it, with $(...)
// nesting and quotes kept in it.
std::string first_word(std::string_view line) {
    std::string word;
    int depth = 0;
    char quote = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (depth == 0 && quote == 0 && (c == ' ' || c == '\t' || c == ';' || c == '&' || c == '|')) break;
        if (c == '\\' && i + 1 < line.size() && quote != '\'') {
            word += c;
            word += line[++i];
            continue;
        }
        if (quote == '\'') {
            if (c == '\'') quote = 0;
        } else if (c == '$' && i + 1 < line.size() && line[i + 1] == '(') {
            ++depth;
            word += c;
            word += line[++i];
            continue;
        } else if (depth > 0) {
            if (c == ')') --depth;
        } else if (c == '\'' || c == '"') {
            quote = quote == c ? 0 : (quote == 0 ? c : quote);
        }
        word += c;
    }
    return word;
}

bool plain_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           std::all_of(name.begin(), name.end(), [](char c) {
               return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-' || c == '+';
           });
}

// The program one `exec` word names, or nullopt.
std::optional<std::string> exec_word_target(std::string_view word, const std::string& folder) {
    if (word.empty() || word.front() == '-') return std::nullopt;
    const bool expands = word.find_first_of("$`") != std::string_view::npos;
    if (!expands) {
        std::string literal;
        for (char c : word)
            if (c != '"' && c != '\'' && c != '\\') literal += c;
        if (literal.empty() || literal.front() != '/') return std::nullopt;
        return literal;
    }
    // "$(dirname "$(readlink -f "$0")")/ChatGPT", "$SCRIPT_DIR/electron",
    // "${0%/*}/codex": an expansion (the script's own folder) followed by
    // nothing but a bare name.
    std::size_t after = 0;
    for (std::size_t i = 0; i < word.size(); ++i) {
        if (word[i] == ')' || word[i] == '}') after = i + 1;
        if (word[i] == '$' && i + 1 < word.size() && (std::isalpha(static_cast<unsigned char>(word[i + 1])) ||
                                                      word[i + 1] == '_' || std::isdigit(static_cast<unsigned char>(word[i + 1])))) {
            std::size_t end = i + 1;
            while (end < word.size() && (std::isalnum(static_cast<unsigned char>(word[end])) || word[end] == '_')) ++end;
            after = std::max(after, end);
        }
    }
    if (after == 0) return std::nullopt;
    std::string rest;
    for (char c : word.substr(after))
        if (c != '"' && c != '\'') rest += c;
    if (!rest.starts_with('/') || !plain_name(std::string_view(rest).substr(1))) return std::nullopt;
    return folder + rest;
}

// What a missing or unusable program is: the app, incomplete, when its
// folder holds the app's package; otherwise not the app.
std::expected<std::optional<LinuxInstalledApp>, LookupFailure> missing(const std::string& program) {
    std::string named = program;
    // A dangling link names where the program should be.
    char target[4096];
    const ssize_t n = readlink(program.c_str(), target, sizeof target);
    if (n > 0 && static_cast<std::size_t>(n) < sizeof target) {
        const std::string to(target, static_cast<std::size_t>(n));
        named = to.front() == '/' ? to : parent_of(program) + "/" + to;
    }
    const auto folder = canonical(parent_of(named));
    if (folder && has_app_evidence(*folder)) return std::unexpected(LookupFailure::incomplete);
    return std::nullopt;
}

std::expected<std::optional<LinuxInstalledApp>, LookupFailure> resolve_exec(std::vector<std::string> argv, int depth);

// A folder tree holds the app's package somewhere (a Flatpak's or a snap's
// installed files). Links are not followed, and the walk is bounded.
bool tree_has_app(const std::string& root) {
    std::vector<std::pair<std::string, int>> todo{{root, 0}};
    std::size_t looked = 0;
    while (!todo.empty() && looked < kTreeLimit) {
        auto [dir, level] = std::move(todo.back());
        todo.pop_back();
        ++looked;
        if (has_app_evidence(dir)) return true;
        if (level >= kTreeDepth) continue;
        core::Handle<DIR, closedir> listing(opendir(dir.c_str()));
        if (!listing) continue;
        while (const dirent* d = readdir(listing.get())) {
            const std::string_view name = d->d_name;
            if (name == "." || name == "..") continue;
            const std::string path = dir + "/" + std::string(name);
            struct stat st {};
            if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) todo.emplace_back(path, level + 1);
        }
    }
    return false;
}

bool plain_name(std::string_view name);

// A Flatpak application id: three or more dot-separated parts.
bool app_id(std::string_view word) {
    return plain_name(word) && std::count(word.begin(), word.end(), '.') >= 2 && word.front() != '.' &&
           word.back() != '.';
}

// `flatpak run ... APP-ID` or a snap (`snap run NAME`, /snap/bin/NAME):
// whether the package's installed files hold the app.
bool package_is_app(const std::vector<std::string>& argv, std::string_view resolved) {
    const auto base = [](std::string_view path) {
        const auto slash = path.rfind('/');
        return slash == std::string_view::npos ? path : path.substr(slash + 1);
    };
    const std::string_view launcher = base(resolved.empty() ? std::string_view(argv[0]) : resolved);
    auto after_run = [&]() -> std::optional<std::string> {
        for (std::size_t i = 1; i + 1 < argv.size(); ++i) {
            if (argv[i] != "run") continue;
            for (std::size_t j = i + 1; j < argv.size(); ++j)
                if (!argv[j].starts_with("-")) return argv[j];
            return std::nullopt;
        }
        return std::nullopt;
    };
    if (launcher == "flatpak") {
        std::optional<std::string> id;
        if (auto named = after_run(); named && app_id(*named)) id = named;
        if (!id) return false;
        std::vector<std::string> installations;
        const std::string user_dir = env_or_empty("FLATPAK_USER_DIR");
        if (!user_dir.empty()) installations.push_back(user_dir);
        else installations.push_back(data_dirs().front() + "/flatpak");
        const std::string system_dir = env_or_empty("FLATPAK_SYSTEM_DIR");
        installations.push_back(system_dir.empty() ? std::string("/var/lib/flatpak") : system_dir);
        for (const auto& inst : installations)
            if (tree_has_app(inst + "/app/" + *id + "/current/active/files")) return true;
        return false;
    }
    if (launcher == "snap") {
        // /snap/bin/NAME is a link to snap itself; `snap run NAME[.APP]`.
        std::string name(base(argv[0]) == "snap" ? after_run().value_or("") : std::string(base(argv[0])));
        name = name.substr(0, name.find('.'));
        if (!plain_name(name)) return false;
        for (std::string_view mounts : {"/snap/", "/var/lib/snapd/snap/"})
            if (tree_has_app(std::string(mounts) + name + "/current")) return true;
        return false;
    }
    return false;
}

// The words of an argument that may name a program or a file: an option's
// argument too, and each word of inline code or of `env -S`.
std::vector<std::string> named_words(const std::vector<std::string>& args) {
    std::vector<std::string> words;
    for (const auto& arg : args) {
        std::string word;
        auto flush = [&] {
            if (const auto eq = word.find('='); eq != std::string::npos && word.front() != '/')
                word.erase(0, eq + 1);
            if (!word.empty() && word.front() != '-' && (word.front() == '/' || plain_name(word))) words.push_back(word);
            word.clear();
        };
        for (char c : arg) {
            if (std::string_view(" \t\n;&|()<>`'\"{}").find(c) != std::string_view::npos) flush();
            else word += c;
        }
        flush();
    }
    return words;
}

// What the entry runs cannot be followed (a launcher, inline code, a program
// handed something to run): refused when the package's own files show that
// the app is in it (a word naming the app's program or launcher, or a file
// in the app's folder), otherwise not the app.
std::expected<std::optional<LinuxInstalledApp>, LookupFailure> behind(const std::vector<std::string>& argv,
                                                                      std::string_view resolved, int depth) {
    if (argv.empty()) return std::nullopt;
    if (package_is_app(argv, resolved)) return std::unexpected(LookupFailure::unmatchable);
    if (depth >= kBehindLimit) return std::nullopt;
    std::size_t tried = 0;
    for (const auto& word : named_words(std::vector<std::string>(argv.begin() + 1, argv.end()))) {
        if (++tried > kWordLimit) break;
        const auto named = on_path(word);
        if (!named) continue;
        const auto file = canonical(*named);
        if (file) {
            const std::string folder = parent_of(*file);
            if (has_app_evidence(*file) || has_app_evidence(folder) || has_app_evidence(parent_of(folder)))
                return std::unexpected(LookupFailure::unmatchable);
        }
        auto inside = resolve_exec({*named}, depth + 1);
        if (!inside || *inside) return std::unexpected(LookupFailure::unmatchable);
    }
    return std::nullopt;
}

// From the Exec line to the program a main instance runs; nullopt when the
// entry is not the app.
std::expected<std::optional<LinuxInstalledApp>, LookupFailure> resolve_exec(std::vector<std::string> argv, int depth) {
    LinuxInstalledApp found;
    found.program_folders = canonical_program_folders();
    if (web_app(argv)) return std::nullopt;
    std::set<std::string> seen;
    bool script_read = false;
    for (int step = 0; step < kChainLimit; ++step) {
        // env -S, env -C and the like: what they run is not ours to match.
        if (auto before = argv; !look_through(argv)) return behind(before, {}, depth);
        // Started through a launcher, installed or not: what runs is not ours to match.
        if (launcher_named(argv[0])) return behind(argv, {}, depth);
        auto program = on_path(argv[0]);
        if (!program || program->empty() || program->front() != '/') return std::nullopt;
        auto executable = canonical(*program);
        if (!executable) return missing(*program);
        if (!seen.insert(*executable).second) return std::nullopt;  // a loop
        if (!runnable(*executable)) return missing(*executable);
        argv[0] = *program;

        const std::string head = head_of(*executable, kScriptLimit + 1);
        if (!script_read && shell_script(head) && head.size() <= kScriptLimit) {
            if (auto next = exec_target(head, parent_of(*executable))) {
                // The script's own arguments are the program's now.
                argv[0] = *next;
                continue;
            }
        }

        // The program beside the app's package (Electron's own binary may be
        // called `electron`): the app, whatever it is handed.
        const std::string folder = parent_of(*executable);
        if (!head.starts_with("#!") && has_app_evidence(folder)) {
            struct stat st {};
            if (::stat(executable->c_str(), &st) != 0) return missing(*executable);
            found.path = folder;
            found.program = *executable;
            found.program_dev = st.st_dev;
            found.program_ino = st.st_ino;
            if (!holds_other_programs(found, found.path)) found.own_folder = found.path;
            return found;
        }

        const ExecReading reading = read_command(argv, *executable);
        using Kind = ExecReading::Kind;
        if (reading.kind == Kind::unmatchable) return behind(reading.argv, *executable, depth);
        if (reading.kind == Kind::interpreted) {
            // An interpreter's script (xvfb-run, a launcher of the user's) is
            // not followed: refused when it runs the app, or is the app's
            // own, and otherwise not the app.
            return behind(reading.argv, *executable, depth);
        }
        if (auto script = script_command(head.substr(0, std::min(head.size(), std::size_t{256})), argv)) {
            // A script the chain does not follow: the kernel runs its
            // interpreter with the script's path.
            if (script->empty() || script_read) return behind(argv, *executable, depth);
            argv = std::move(*script);
            script_read = true;
            continue;
        }
        // A program handed something to run (time, a browser handed an
        // address): refused only when what it is handed is the app.
        if (reading.kind == Kind::runner) return behind(argv, *executable, depth);
        return std::nullopt;  // any other program: not the app
    }
    return std::nullopt;  // a chain longer than any package's
}

// One entry: the app, not the app (nullopt), or refused. `hidden`: the
// entry is Hidden, the desktop's way to delete the same entry below it.
std::expected<std::optional<LinuxInstalledApp>, LookupFailure> read_entry(const std::string& file, bool& hidden) {
    g_autoptr(GKeyFile) keys = g_key_file_new();
    constexpr const char* group = G_KEY_FILE_DESKTOP_GROUP;
    if (!g_key_file_load_from_file(keys, file.c_str(), G_KEY_FILE_NONE, nullptr)) return std::nullopt;
    hidden = g_key_file_get_boolean(keys, group, G_KEY_FILE_DESKTOP_KEY_HIDDEN, nullptr);
    if (hidden) return std::nullopt;
    g_autofree gchar* type = g_key_file_get_string(keys, group, G_KEY_FILE_DESKTOP_KEY_TYPE, nullptr);
    if (!type || std::string_view(type) != G_KEY_FILE_DESKTOP_TYPE_APPLICATION) return std::nullopt;
    g_autofree gchar* try_exec = g_key_file_get_string(keys, group, G_KEY_FILE_DESKTOP_KEY_TRY_EXEC, nullptr);
    if (try_exec && *try_exec) {
        g_autofree gchar* found = g_find_program_in_path(try_exec);
        if (!found) return std::nullopt;
    }
    g_autofree gchar* exec = g_key_file_get_string(keys, group, G_KEY_FILE_DESKTOP_KEY_EXEC, nullptr);
    if (!exec || !*exec) return std::nullopt;
    auto argv = split_exec(exec);
    if (!argv) return std::nullopt;
    return resolve_exec(std::move(*argv), 0);
}

}  // namespace

std::vector<std::string> entry_names(std::string_view bundle_id) {
    if (bundle_id == "com.openai.codex") return {"chatgpt", "codex-desktop", "com.openai.codex"};
    return {std::string(bundle_id)};
}

std::optional<std::string> exec_target(std::string_view script, const std::string& folder) {
    std::optional<std::string> target;
    std::size_t i = 0;
    bool first_line = true;
    while (i < script.size()) {
        const std::size_t end = std::min(script.find('\n', i), script.size());
        std::string_view line = script.substr(i, end - i);
        i = end + 1;
        if (std::exchange(first_line, false)) continue;  // the #! line
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        if (!line.starts_with("exec") || line.size() < 5 || (line[4] != ' ' && line[4] != '\t')) continue;
        line.remove_prefix(5);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        const auto named = exec_word_target(first_word(line), folder);
        if (!named || (target && *target != *named)) return std::nullopt;
        target = named;
    }
    return target;
}

bool has_app_evidence(const std::string& folder) {
    struct stat asar {};
    const std::string resources = folder + "/resources/";
    return ::stat((resources + "app.asar").c_str(), &asar) == 0 && S_ISREG(asar.st_mode) &&
           runnable(resources + "codex");
}

std::string parent_of(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::optional<std::string> canonical(const std::string& path) {
    core::Handle<char, std::free> resolved(realpath(path.c_str(), nullptr));
    if (!resolved) return std::nullopt;
    return std::string(resolved.get());
}

bool holds_other_programs(const LinuxInstalledApp& client, const std::string& folder) {
    return std::find(client.program_folders.begin(), client.program_folders.end(), folder) !=
           client.program_folders.end();
}

// GIO hides an entry whose program is missing, so each entry is read here
// directly: that case is an incomplete installation, not a missing one. An
// entry of that name that is not the app (the user's own web app in
// ~/.local/share/applications) is passed over for the one below it, as if it
// were not there; a Hidden one deletes the name below it, as on the desktop.
std::expected<LinuxInstalledApp, LookupFailure> locate(std::string_view bundle_id) {
    for (const auto& name : entry_names(bundle_id)) {
        for (auto& file : entry_files(name)) {
            bool hidden = false;
            auto found = read_entry(file, hidden);
            if (!found) return std::unexpected(found.error());
            if (hidden) break;
            if (!*found) continue;
            (*found)->entry = std::move(file);
            (*found)->bundle_id = std::string(bundle_id);
            return std::move(**found);
        }
    }
    return std::unexpected(LookupFailure::not_registered);
}

}  // namespace tandrel::backend::linux_

// Finding the desktop entry, reading it, and following its Exec line to
// what runs on this disk (the rules are in desktop_entry.hpp).
#include "backend/linux/desktop_entry.hpp"

#include <gio/gdesktopappinfo.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/handle.hpp"

namespace tandrel::backend::linux_ {

using core::os::LookupFailure;

namespace {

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

// The desktop entry file for `bundle_id`: the first data directory that has one
// wins, as it masks the others.
std::optional<std::string> entry_file(std::string_view bundle_id) {
    for (const auto& dir : data_dirs()) {
        std::string file = dir + "/applications/" + std::string(bundle_id) + ".desktop";
        struct stat st {};
        if (stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return file;
    }
    return std::nullopt;
}

std::optional<std::string> on_path(const std::string& program) {
    if (program.find('/') != std::string::npos) return program;
    g_autofree gchar* found = g_find_program_in_path(program.c_str());
    if (!found) return std::nullopt;
    return std::string(found);
}

// A program or target that must exist: incomplete when its folder is there,
// otherwise the location itself is unusable.
std::expected<std::string, LookupFailure> existing(const std::string& path) {
    if (auto c = canonical(path)) return *c;
    if (canonical(parent_of(path))) return std::unexpected(LookupFailure::incomplete);
    return std::unexpected(LookupFailure::unavailable);
}

bool runnable(const std::string& file) {
    struct stat st {};
    return stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(file.c_str(), X_OK) == 0;
}

// The first bytes of a file, enough for a `#!` line.
std::string head_of(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    char head[256] = {};
    in.read(head, sizeof head);
    return std::string(head, static_cast<std::size_t>(in.gcount()));
}

std::vector<std::string> canonical_program_folders() {
    std::vector<std::string> folders;
    for (const auto& named : program_folders(env_or_empty("HOME"), env_or_empty("PATH")))
        if (auto c = canonical(named); c && std::find(folders.begin(), folders.end(), *c) == folders.end())
            folders.push_back(*c);
    return folders;
}

// From the Exec line to the program a main instance runs (and, for an
// interpreter, what it runs); `work_dir` is the entry's Path.
std::expected<LinuxInstalledApp, LookupFailure> resolve_exec(std::vector<std::string> argv, const std::string& work_dir) {
    LinuxInstalledApp found;
    found.program_folders = canonical_program_folders();
    for (int depth = 0;; ++depth) {
        if (!look_through(argv)) return std::unexpected(LookupFailure::unmatchable);
        auto program = on_path(argv[0]);
        if (!program || program->empty() || program->front() != '/') {
            if (depth == 0) return std::unexpected(LookupFailure::no_path);
            return std::unexpected(LookupFailure::incomplete);  // the script's interpreter is missing
        }
        auto executable = existing(*program);
        if (!executable) return std::unexpected(executable.error());
        if (!runnable(*executable)) return std::unexpected(LookupFailure::incomplete);

        argv[0] = *program;
        const ExecReading reading = read_command(argv, *executable);
        using Kind = ExecReading::Kind;
        if (reading.kind == Kind::unmatchable) return std::unexpected(LookupFailure::unmatchable);
        if (reading.kind != Kind::interpreted) {
            auto script = script_command(head_of(*executable), argv);
            if (script) {
                // A script: the kernel runs its interpreter with the script's path.
                if (script->empty() || depth > 0) return std::unexpected(LookupFailure::unmatchable);
                argv = std::move(*script);
                continue;
            }
            if (reading.kind == Kind::runner) return std::unexpected(LookupFailure::unmatchable);
            found.program = *executable;
            found.path = parent_of(*executable);
            if (!holds_other_programs(found, found.path)) found.own_folder = found.path;
            return found;
        }

        std::string target = reading.target;
        if (target.front() != '/') {
            if (work_dir.empty() || work_dir.front() != '/') return std::unexpected(LookupFailure::unmatchable);
            target = work_dir + "/" + target;
        }
        auto canonical_target = existing(target);
        if (!canonical_target) return std::unexpected(canonical_target.error());
        struct stat st {};
        if (stat(canonical_target->c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)))
            return std::unexpected(LookupFailure::incomplete);
        found.program = *executable;
        found.interp = reading.interp;
        found.target = *canonical_target;
        // An application folder (electron APP_DIR) is the folder itself.
        found.path = S_ISDIR(st.st_mode) ? *canonical_target : parent_of(*canonical_target);
        const bool shared = holds_other_programs(found, found.path);
        // A script among other programs that is handed something to run is a
        // runner (xvfb-run /opt/client): the user's own runs look the same.
        if (shared && reading.target_operands) return std::unexpected(LookupFailure::unmatchable);
        if (!shared) found.own_folder = found.path;
        return found;
    }
}

}  // namespace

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

// GIO hides an entry whose program is missing, so the entry is read here
// directly: that case is an incomplete installation, not a missing one.
std::expected<LinuxInstalledApp, LookupFailure> locate(std::string_view bundle_id) {
    auto file = entry_file(bundle_id);
    if (!file) return std::unexpected(LookupFailure::not_registered);

    g_autoptr(GKeyFile) keys = g_key_file_new();
    constexpr const char* group = G_KEY_FILE_DESKTOP_GROUP;
    if (!g_key_file_load_from_file(keys, file->c_str(), G_KEY_FILE_NONE, nullptr))
        return std::unexpected(LookupFailure::not_registered);
    g_autofree gchar* type = g_key_file_get_string(keys, group, G_KEY_FILE_DESKTOP_KEY_TYPE, nullptr);
    if (!type || std::string_view(type) != G_KEY_FILE_DESKTOP_TYPE_APPLICATION)
        return std::unexpected(LookupFailure::not_registered);
    if (g_key_file_get_boolean(keys, group, G_KEY_FILE_DESKTOP_KEY_HIDDEN, nullptr))
        return std::unexpected(LookupFailure::not_registered);
    g_autofree gchar* try_exec = g_key_file_get_string(keys, group, G_KEY_FILE_DESKTOP_KEY_TRY_EXEC, nullptr);
    if (try_exec && *try_exec) {
        g_autofree gchar* found = g_find_program_in_path(try_exec);
        if (!found) return std::unexpected(LookupFailure::not_registered);
    }

    g_autofree gchar* exec = g_key_file_get_string(keys, group, G_KEY_FILE_DESKTOP_KEY_EXEC, nullptr);
    if (!exec || !*exec) return std::unexpected(LookupFailure::no_path);
    auto argv = split_exec(exec);
    if (!argv) return std::unexpected(LookupFailure::no_path);
    g_autofree gchar* path = g_key_file_get_string(keys, group, G_KEY_FILE_DESKTOP_KEY_PATH, nullptr);

    auto found = resolve_exec(std::move(*argv), path ? path : "");
    if (!found) return std::unexpected(found.error());
    found->entry = std::move(*file);
    found->bundle_id = std::string(bundle_id);
    return found;
}

}  // namespace tandrel::backend::linux_

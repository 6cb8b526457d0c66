#pragma once
// A throw-away world for tests that change client files: a temporary HOME
// (and no CLAUDE_CONFIG_DIR), helpers to lay out and read back a directory
// tree, and a file-size limit that makes writes fail part-way.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "support/temporary_home.hpp"

namespace tandrel::test {

namespace fs = std::filesystem;


// Entries of a directory tree, by path relative to its root: "dir" for a
// directory, "link:" + target for a symbolic link, "file:" + bytes otherwise.
// The empty lock file that every change of client files leaves in the
// directory is not listed; the tests of the lock look at it themselves.
using Tree = std::map<std::string, std::string>;

inline std::optional<std::string> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

inline void put_file(const fs::path& path, const std::string& bytes, mode_t mode = 0644) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    ::chmod(path.c_str(), mode);
}

inline mode_t mode_of(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

inline Tree tree(const fs::path& root) {
    Tree entries;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        // Lexically: fs::relative would resolve a link to where it points.
        auto name = it->path().lexically_relative(root).string();
        if (it->path().filename() == "nurelo.lock" && it->is_regular_file() && fs::file_size(it->path()) == 0) continue;
        if (it->is_symlink()) entries[name] = "link:" + fs::read_symlink(it->path()).string();
        else if (it->is_directory()) entries[name] = "dir";
        else entries[name] = "file:" + read_file(it->path()).value_or("<unreadable>");
    }
    return entries;
}

inline void lay_out(const fs::path& root, const Tree& entries) {
    for (const auto& [name, what] : entries) {
        auto path = root / name;
        if (what == "dir") fs::create_directories(path);
        else if (what.starts_with("link:")) fs::create_symlink(what.substr(5), path);
        else if (what.starts_with("file:")) put_file(path, what.substr(5));
        else throw std::invalid_argument(what);
    }
}

// config.toml exactly as the Codex configuration writes it.
inline std::string expected_codex_config(const std::string& model, const std::string& origin) {
    return "model_provider = \"custom\"\n"
           "model = \"" + model + "\"\n"
           "review_model = \"" + model + "\"\n"
           "model_reasoning_effort = \"high\"\n"
           "disable_response_storage = true\n"
           "network_access = \"enabled\"\n"
           "cli_auth_credentials_store = \"file\"\n"
           "\n"
           "[model_providers.custom]\n"
           "name = \"custom\"\n"
           "base_url = \"" + origin + "\"\n"
           "wire_api = \"responses\"\n"
           "requires_openai_auth = true\n"
           "\n"
           "[features]\n"
           "goals = true\n";
}

// A temporary HOME for one test; CLAUDE_CONFIG_DIR is unset while it lives.
class Sandbox : public test::TemporaryHome {
public:
    Sandbox() : TemporaryHome("tandrel-files") {}

private:
    ScopedEnv home_env_{"HOME", home().string()};
    ScopedEnv claude_env_{"CLAUDE_CONFIG_DIR", std::nullopt};
};

// Files may grow to `bytes` at most while this lives; a write past the limit
// fails with EFBIG instead of raising SIGXFSZ.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &old_limit_);
        old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = old_limit_;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_limit_);
        ::signal(SIGXFSZ, old_handler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit old_limit_{};
    sighandler_t old_handler_{};
};

}  // namespace tandrel::test

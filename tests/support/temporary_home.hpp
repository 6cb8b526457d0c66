#pragma once
// Temporary directories for a test's files and homes: each is made fresh
// under the system's temporary directory, named by its canonical path, and
// removed with everything in it when the object goes.
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace tandrel::test {

// Sets (or with nullopt unsets) an environment variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str())) old_ = old;
        if (value) ::setenv(name_.c_str(), value->c_str(), 1);
        else ::unsetenv(name_.c_str());
    }
    ~ScopedEnv() {
        if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
        else ::unsetenv(name_.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

class TemporaryDirectory {
public:
    // `prefix` starts the directory's name, so a leftover tells whose it was.
    explicit TemporaryDirectory(std::string_view prefix) {
        std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary directory " + pattern);
        root_ = std::filesystem::canonical(pattern);
    }
    ~TemporaryDirectory() {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

    const std::filesystem::path& root() const { return root_; }

private:
    std::filesystem::path root_;
};

// A world's home: ROOT/home, made empty, and ROOT/data for its XDG_DATA_HOME
// (desktop entries, installed clients), made by whoever fills it. Nothing
// here points this process at it: a test sets HOME itself (ScopedEnv) or hands
// env() to the program it starts.
class TemporaryHome : public TemporaryDirectory {
public:
    explicit TemporaryHome(std::string_view prefix)
        : TemporaryDirectory(prefix), home_(root() / "home"), data_(root() / "data") {
        std::filesystem::create_directories(home_);
    }

    const std::filesystem::path& home() const { return home_; }
    const std::filesystem::path& data() const { return data_; }

    // The environment of a program that lives in this home.
    std::map<std::string, std::string> env() const {
        return {{"HOME", home_.string()}, {"XDG_DATA_HOME", data_.string()}};
    }

private:
    std::filesystem::path home_;
    std::filesystem::path data_;
};

}  // namespace tandrel::test

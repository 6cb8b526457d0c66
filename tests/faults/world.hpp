#pragma once
// The private world of one fault test: its own HOME and XDG data directory
// (with the stand-in desktop client), the reference relay, and the program's
// environment pointing at both.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "relay/support/relay_fixture.hpp"
#include "support/private_world.hpp"
#include "support/temporary_home.hpp"

namespace tandrel::test {

namespace fs = std::filesystem;

class World {
public:
    explicit World(bool with_client, relay_sim::json seed = test::demo_seed());
    ~World();  // ends the stand-in clients it started and removes its files
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    const fs::path& root() const { return home_.root(); }
    fs::path home() const { return home_.home(); }
    fs::path codex_dir() const { return home() / ".codex"; }
    test::TestRelay& relay() { return relay_; }

    // The environment of `nurelo --stdio` in this world.
    std::map<std::string, std::string> env() const;

private:
    test::TemporaryHome home_;
    test::TestRelay relay_;
};

std::optional<std::string> read_file(const fs::path& path);

// Every regular file under `roots` that holds `secret`, as "path".
std::vector<std::string> files_holding(const std::vector<fs::path>& roots, const std::string& secret);

// Locks the default keyring collection through the Secret Service.
bool lock_default_collection();

}  // namespace tandrel::test

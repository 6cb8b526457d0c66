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

namespace tandrel::faults {

namespace fs = std::filesystem;

// Empty when this process runs inside scripts/test-session.sh with a keyring
// of the wanted kind ("unlocked", "locked", "none"); otherwise why not. The
// program under test talks to whatever Secret Service the session has, so a
// real desktop session is never used.
std::string world_unavailable(const char* keyring_kind);

#define REQUIRE_WORLD(kind)                                                       \
    do {                                                                          \
        if (auto why = ::tandrel::faults::world_unavailable(kind); !why.empty())  \
            GTEST_SKIP() << why;                                                  \
    } while (0)

class World {
public:
    explicit World(bool with_client, relay_sim::json seed = test::demo_seed());
    ~World();  // ends the stand-in clients it started and removes its files
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    const fs::path& root() const { return root_; }
    fs::path home() const { return root_ / "home"; }
    fs::path codex_dir() const { return home() / ".codex"; }
    test::TestRelay& relay() { return relay_; }

    // The environment of `nurelo --stdio` in this world.
    std::map<std::string, std::string> env() const;

private:
    fs::path root_;
    test::TestRelay relay_;
};

std::optional<std::string> read_file(const fs::path& path);

// Every regular file under `roots` that holds `secret`, as "path".
std::vector<std::string> files_holding(const std::vector<fs::path>& roots, const std::string& secret);

// Locks the default keyring collection through the Secret Service.
bool lock_default_collection();

}  // namespace tandrel::faults

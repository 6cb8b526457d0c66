#include "faults/world.hpp"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tandrel::test {

namespace {

// Stand-in clients keep running after the program started them; they are
// ours, found by the executable's place in this world.
void end_clients_under(const fs::path& dir) {
    // Scans repeat until one finds nothing, since a client may start another during a pass; 50
    // rounds with 20 ms pauses bound the pauses to about a second.
    for (int round = 0; round < 50; ++round) {
        bool any = false;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator("/proc", ec)) {
            const std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::error_code link_ec;
            fs::path exe = fs::read_symlink(entry.path() / "exe", link_ec);
            // The added slash keeps a sibling out: /tmp/a does not match /tmp/ab/client. Processes
            // whose link cannot be read are passed over.
            if (link_ec || !exe.string().starts_with(dir.string() + "/")) continue;
            ::kill(std::stoi(name), SIGKILL);
            any = true;
        }
        if (!any) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace

World::World(bool with_client, relay_sim::json seed) : home_("tandrel-faults"), relay_(std::move(seed)) {
    fs::create_directories(home_.data());
    if (with_client) {
        // The single quotes keep paths with spaces whole in the shell.
        const std::string command = std::string("sh '") + FAKE_CLIENT_INSTALL + "' '" + home_.data().string() +
                                    "' --binary '" + FAKE_CLIENT_BIN + "' >/dev/null";
        if (std::system(command.c_str()) != 0) throw std::runtime_error("cannot install the stand-in client");
    }
}

World::~World() { end_clients_under(root()); }

std::map<std::string, std::string> World::env() const {
    auto vars = home_.env();
    // vars is a copy, so home_ keeps its own values; an entry of the same name is replaced here.
    vars["NURELO_DEV_RELAY_ORIGIN"] = relay_.settings().relay_origin;
    vars["NURELO_DEV_CA_FILE"] = relay_.ca_file().string();
    return vars;
}

std::optional<std::string> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened gives none, while an empty one gives an empty string.
    if (!in) return std::nullopt;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

std::vector<std::string> files_holding(const std::vector<fs::path>& roots, const std::string& secret) {
    std::vector<std::string> found;
    for (const auto& root : roots) {
        std::error_code ec;
        // The error_code forms keep a directory that vanishes during the walk from throwing; an
        // error ends the walk of that root only.
        for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            std::error_code type_ec;
            if (!it->is_regular_file(type_ec)) continue;
            // The whole file is searched as bytes, so a match cannot be split between reads, but
            // an encoded form of the secret does not match.
            if (auto bytes = read_file(it->path()); bytes && bytes->find(secret) != std::string::npos)
                found.push_back(it->path().string());
        }
    }
    return found;
}

bool lock_default_collection() {
    // As tests/support/test-session.sh --locked does it: the alias names the
    // collection, which is then locked (no prompt is needed for that).
    const char* lock = R"(sh -c '
      call() { dbus-send --session --print-reply=literal --reply-timeout=5000 --dest=org.freedesktop.secrets "$@"; }
      path=$(call /org/freedesktop/secrets org.freedesktop.Secret.Service.ReadAlias string:default | awk "{print \$NF}")
      case "$path" in /org/freedesktop/secrets/collection/*) ;; *) exit 1 ;; esac
      call /org/freedesktop/secrets org.freedesktop.Secret.Service.Lock "array:objpath:$path" >/dev/null
    ' 2>/dev/null)";
    // True only when the script exits with 0. Without a default collection the alias reads as "/",
    // which misses the case pattern and exits 1 before Lock is called.
    return std::system(lock) == 0;
}

}  // namespace tandrel::test

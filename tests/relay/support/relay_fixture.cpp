#include "relay/support/relay_fixture.hpp"

#include <stdlib.h>

#include <fstream>
#include <stdexcept>

namespace tandrel::test {

relay_sim::json demo_seed() { return relay_sim::load_seed(RELAY_SIM_DEMO_SEED); }

TestRelay::TestRelay(relay_sim::json seed) {
    std::string pattern = (std::filesystem::temp_directory_path() / "relay-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary directory");
    dir_ = pattern;
    try {
        relay_.emplace(relay_sim::Options{std::move(seed), 0, {}, {}});
        ca_file_ = dir_ / "ca.pem";
        std::ofstream(ca_file_, std::ios::binary) << relay_->ca_pem();
    } catch (...) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
        throw;
    }
    settings_ = core::Settings{relay_->origin(), ca_file_.string()};
}

TestRelay::~TestRelay() {
    relay_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

}  // namespace tandrel::test

/*
 * Starts a relay, saves its CA certificate in a temporary directory, then builds Settings from its
 * origin and that path.
 */
#include "relay/support/relay_fixture.hpp"

#include <fstream>

namespace tandrel::test {

relay_sim::json demo_seed() { return relay_sim::load_seed(RELAY_SIM_DEMO_SEED); }

TestRelay::TestRelay(relay_sim::json seed) : dir_("relay-test") {
    relay_.emplace(relay_sim::Options{std::move(seed), 0, {}, {}});
    ca_file_ = dir_.root() / "ca.pem";
    // The unnamed stream closes at the semicolon, flushing the PEM before settings_ names the
    // file.
    std::ofstream(ca_file_, std::ios::binary) << relay_->ca_pem();
    settings_ = core::Settings{relay_->origin(), ca_file_.string()};
}

// The relay stops before its directory goes.
TestRelay::~TestRelay() { relay_.reset(); }

}  // namespace tandrel::test

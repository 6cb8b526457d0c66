#pragma once
// The reference relay for C++ tests: started in-process on a free port of
// 127.0.0.1, with a CA made for the run and written to a temporary file, and
// Settings that point the core at it (the CA as the developer CA file).
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "core/settings.hpp"
#include "relay_sim.hpp"
#include "support/temporary_home.hpp"

namespace tandrel::test {

// The demo data (tools/relay-sim/demo-seed.json).
relay_sim::json demo_seed();
inline constexpr const char* kDemoEmail = "demo@nurelo.example";
inline constexpr const char* kDemoPassword = "nurelo-demo";

class TestRelay {
public:
    explicit TestRelay(relay_sim::json seed = demo_seed());
    ~TestRelay();  // stops the relay and removes its files
    TestRelay(const TestRelay&) = delete;
    TestRelay& operator=(const TestRelay&) = delete;

    relay_sim::Relay& sim() { return *relay_; }
    const core::Settings& settings() const { return settings_; }
    const std::filesystem::path& ca_file() const { return ca_file_; }

private:
    TemporaryDirectory dir_;
    std::filesystem::path ca_file_;
    std::optional<relay_sim::Relay> relay_;
    core::Settings settings_;
};

// One relay per test; override seed() for other data.
class RelayTest : public ::testing::Test {
protected:
    virtual relay_sim::json seed() { return demo_seed(); }
    void SetUp() override { relay_.emplace(seed()); }
    void TearDown() override { relay_.reset(); }

    relay_sim::Relay& relay() { return relay_->sim(); }
    const core::Settings& settings() const { return relay_->settings(); }
    TestRelay& test_relay() { return *relay_; }

private:
    std::optional<TestRelay> relay_;
};

}  // namespace tandrel::test

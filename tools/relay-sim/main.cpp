// relay-sim: the reference relay as a program, for the demo and manual runs.
//   relay-sim [--seed FILE] [--port N] [--ca-out FILE] [--ready-file FILE]
//             [--ca-cert FILE --ca-key FILE] [--control-file FILE]
// Serves until SIGINT or SIGTERM. --ca-out receives the CA certificate (PEM)
// that clients must trust; --ready-file receives the origin once the port
// listens; --control-file receives the token of the control that changes the
// state while it serves (relay_sim.hpp), readable by its owner alone. Prints
// only the origin, never an account's secrets.
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "relay_sim.hpp"

namespace {

int usage() {
    std::cerr << "usage: relay-sim [--seed FILE] [--port N] [--ca-out FILE] [--ready-file FILE]"
                 " [--ca-cert FILE --ca-key FILE] [--control-file FILE]\n";
    return 2;
}

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("relay-sim: cannot read " + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Readers never see half a file: write beside it, then rename.
void write_text(const std::string& path, const std::string& text, mode_t mode = 0644) {
    const std::string tmp = path + ".part";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out.flush()) throw std::runtime_error("relay-sim: cannot write " + path);
    }
    ::chmod(tmp.c_str(), mode);
    std::filesystem::rename(tmp, path);
}

}  // namespace

int main(int argc, char** argv) try {
    std::string seed_path = RELAY_SIM_DEMO_SEED, ca_out, ready_file, ca_cert, ca_key, control_file;
    int port = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc) return usage();
        const std::string v = argv[++i];
        if (a == "--seed") seed_path = v;
        else if (a == "--port") port = std::atoi(v.c_str());
        else if (a == "--ca-out") ca_out = v;
        else if (a == "--ready-file") ready_file = v;
        else if (a == "--ca-cert") ca_cert = v;
        else if (a == "--ca-key") ca_key = v;
        else if (a == "--control-file") control_file = v;
        else return usage();
    }
    if (port < 0 || port > 65535 || ca_cert.empty() != ca_key.empty()) return usage();

    // Block the stop signals before any thread starts, so only sigwait sees them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    relay_sim::Options options;
    options.seed = relay_sim::load_seed(seed_path);
    options.port = port;
    options.control = !control_file.empty();
    if (!ca_cert.empty()) {
        options.ca_cert_pem = read_text(ca_cert);
        options.ca_key_pem = read_text(ca_key);
    }
    relay_sim::Relay relay(std::move(options));

    if (!ca_out.empty()) write_text(ca_out, relay.ca_pem());
    if (!control_file.empty()) write_text(control_file, relay.control_token() + "\n", 0600);
    if (!ready_file.empty()) write_text(ready_file, relay.origin() + "\n");
    std::cout << "relay-sim: listening on " << relay.origin() << std::endl;

    int sig = 0;
    sigwait(&stop_signals, &sig);
    relay.stop();
    return 0;
} catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
}

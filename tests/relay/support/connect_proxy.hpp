#pragma once
// A small HTTP CONNECT proxy on 127.0.0.1 for the proxy tests: it tunnels
// each CONNECT to its target and records what asked to pass through it.
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tandrel::test {

class ConnectProxy {
public:
    struct Tunnel {
        std::string target;         // "127.0.0.1:PORT", as the CONNECT line named it
        std::string authorization;  // the Proxy-Authorization header's value; empty: none
    };

    ConnectProxy();   // listening once constructed
    ~ConnectProxy();  // stops accepting and closes every tunnel
    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;

    int port() const { return port_; }
    std::vector<Tunnel> tunnels() const;

private:
    void accept_loop();
    void serve(int client);

    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::vector<Tunnel> tunnels_;
    std::vector<int> open_;  // sockets to shut down on stop
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

}  // namespace tandrel::test

#pragma once
// Peers that break the rules, for the transport tests: a server on an
// address of 127.0.0.0/8 that plays one part on every connection, and a
// SOCKS 5 proxy that records what it is asked to reach.
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "relay_sim.hpp"

namespace tandrel::test {

class ScriptedPeer {
public:
    enum class Part {
        silent,        // takes the connection and never says a word (a TLS handshake that stalls)
        tls_answer,    // TLS with a certificate of the relay's CA for 127.0.0.1 and localhost, then `answer`
        plain_answer,  // no TLS: `answer`, then the connection is closed
    };

    // `answer` goes out once a request's head (up to its blank line) is in.
    ScriptedPeer(Part part, std::string answer = {}, const relay_sim::Relay* ca = nullptr,
                 const std::string& address = "127.0.0.1");
    ~ScriptedPeer();  // stops accepting and closes every connection
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    int port() const { return port_; }
    int connections() const { return connections_; }
    std::vector<std::string> heads() const;  // the request heads that arrived

private:
    void serve(int fd);

    Part part_;
    std::string answer_;
    void* tls_ = nullptr;  // SSL_CTX
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> heads_;
    std::vector<int> open_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

// SOCKS 5 (RFC 1928), no authentication or user and password (RFC 1929),
// CONNECT only; the targets 127.0.0.1 and localhost are reached on 127.0.0.1.
class Socks5Proxy {
public:
    struct Request {
        int address_type = 0;  // 1: IPv4, 3: a name for the proxy to resolve, 4: IPv6
        std::string host;      // the address or the name as sent
        int port = 0;
        std::string user, password;  // empty without authentication
    };

    Socks5Proxy();
    ~Socks5Proxy();
    Socks5Proxy(const Socks5Proxy&) = delete;
    Socks5Proxy& operator=(const Socks5Proxy&) = delete;

    int port() const { return port_; }
    std::vector<Request> requests() const;

private:
    void serve(int fd);

    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::vector<Request> requests_;
    std::vector<int> open_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

}  // namespace tandrel::test

/*
 * Runs two small servers inside the test process: a peer that stays silent or gives one fixed
 * answer, in plain text or over TLS, and a SOCKS 5 proxy that tunnels to loopback. Both listen on
 * a port the kernel picks, accept on one thread and serve each connection on another. What clients
 * sent is recorded under the mutex, and tests read copies of it. Connection threads only shut
 * their client sockets down; the descriptors stay in open_ until the destructor has woken and
 * joined every thread, then get closed.
 */
#include "relay/support/scripted_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <stdexcept>
#include <string_view>

#include "tls.hpp"

namespace tandrel::test {
namespace {

// The address must be dotted IPv4, as inet_pton takes no host names. The port in addr stays 0, so
// the kernel picks a free one, and getsockname reads it back for the caller.
int listen_on(const std::string& address, int& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    socklen_t len = sizeof addr;
    if (fd < 0 || inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("scripted peer: cannot listen on " + address);
    port = ntohs(addr.sin_port);
    return fd;
}

bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        // send may take only part of the data, so the rest goes round again. MSG_NOSIGNAL turns a
        // client that has gone into an error; without it SIGPIPE could end the whole test process.
        const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (sent <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

// TCP may deliver a field in pieces, so this reads until n bytes are in. For n = 0 it succeeds
// without reading, which empty user names and passwords rely on.
bool recv_exact(int fd, void* out, std::size_t n) {
    auto* p = static_cast<char*>(out);
    while (n > 0) {
        const ssize_t got = ::recv(fd, p, n, 0);
        if (got <= 0) return false;
        p += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

// Accepts until `stopping`, handing each connection to `serve` on a thread
// of its own; the sockets are kept in `open` for the destructor.
void accept_loop(int listener, std::atomic<bool>& stopping, std::mutex& mutex, std::vector<int>& open,
                 std::vector<std::thread>& threads, const std::function<void(int)>& serve) {
    while (!stopping) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // Shutting the listener down makes accept4 fail with EINVAL on Linux, which ends the
            // loop.
            if (stopping || errno == EINVAL) return;
            continue;
        }
        // The lock is needed because the proxy's connection threads also add their upstream
        // sockets to open.
        std::lock_guard lock(mutex);
        open.push_back(fd);
        threads.emplace_back([serve, fd] { serve(fd); });
    }
}

// The order matters. The flag is set before the shutdown that wakes the acceptor, and once that is
// joined no thread or client is added. Shutting the sockets down then wakes threads blocked in
// recv, SSL_read or poll. The lock is dropped before joining them, since they may need it to
// finish. Closing comes last, so no thread can use a descriptor number that was already reused.
void stop_serving(int listener, std::atomic<bool>& stopping, std::mutex& mutex, std::vector<int>& open,
                  std::vector<std::thread>& threads, std::thread& acceptor) {
    stopping = true;
    ::shutdown(listener, SHUT_RDWR);
    acceptor.join();
    ::close(listener);
    {
        std::lock_guard lock(mutex);
        for (int fd : open) ::shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& t : threads) t.join();
    for (int fd : open) ::close(fd);
}

}  // namespace

// ---- the scripted peer ---------------------------------------------------------

ScriptedPeer::ScriptedPeer(Part part, std::string answer, const relay_sim::Relay* ca, const std::string& address)
    : part_(part), answer_(std::move(answer)) {
    if (part_ == Part::tls_answer) {
        if (!ca) throw std::runtime_error("scripted peer: TLS needs the relay's CA");
        // The certificate is issued by the relay's own CA, so a client set up to trust the relay
        // can accept this peer too.
        const auto authority = relay_sim::tls::load_authority(ca->ca_pem(), ca->ca_key_pem());
        const auto server = relay_sim::tls::issue_server(authority);
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        if (!ctx || SSL_CTX_use_certificate(ctx, server.cert.get()) != 1 ||
            SSL_CTX_use_PrivateKey(ctx, server.key.get()) != 1)
            throw std::runtime_error("scripted peer: no TLS context");
        // The context holds its own references to the certificate and key, so server may go out of
        // scope here.
        tls_ = ctx;
    }
    listener_ = listen_on(address, port_);
    // The thread starts last, since it uses listener_ and the connections use tls_. If anything
    // above throws, no thread is left to join.
    acceptor_ = std::thread([this] {
        accept_loop(listener_, stopping_, mutex_, open_, threads_, [this](int fd) { serve(fd); });
    });
}

ScriptedPeer::~ScriptedPeer() {
    stop_serving(listener_, stopping_, mutex_, open_, threads_, acceptor_);
    // Freed only after every connection thread is joined, because serve makes its SSL objects from
    // it.
    if (tls_) SSL_CTX_free(static_cast<SSL_CTX*>(tls_));
}

std::vector<std::string> ScriptedPeer::heads() const {
    std::lock_guard lock(mutex_);
    return heads_;
}

void ScriptedPeer::serve(int fd) {
    ++connections_;
    char buf[16384];
    if (part_ == Part::silent) {
        // Whatever comes is read and left unanswered, until the client goes.
        while (::recv(fd, buf, sizeof buf, 0) > 0) {
        }
        return;
    }
    SSL* ssl = nullptr;
    if (tls_) {
        ssl = SSL_new(static_cast<SSL_CTX*>(tls_));
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) != 1) {
            SSL_free(ssl);
            return;
        }
    }
    auto read_some = [&](char* out, int n) { return ssl ? SSL_read(ssl, out, n) : static_cast<int>(::recv(fd, out, n, 0)); };
    std::string head;
    // The size is checked before each read, so a head without a blank line stops growing after at
    // most 65535 + 16384 bytes. It is then neither recorded nor answered.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        const int n = read_some(buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
    }
    if (head.find("\r\n\r\n") != std::string::npos) {
        {
            // Recorded before the answer goes out, so a client that has its answer will find its
            // head in heads(). Body bytes that came along are cut off.
            std::lock_guard lock(mutex_);
            heads_.push_back(head.substr(0, head.find("\r\n\r\n")));
        }
        if (ssl) {
            for (std::size_t at = 0; at < answer_.size();) {
                // SSL_write takes an int length, so the answer goes in pieces of at most 1 MiB:
                // 2.5 MiB takes three writes.
                const int n = SSL_write(ssl, answer_.data() + at, static_cast<int>(std::min<std::size_t>(answer_.size() - at, 1 << 20)));
                if (n <= 0) break;
                at += static_cast<std::size_t>(n);
            }
            // Kept open until the client has read what it wants.
            while (read_some(buf, sizeof buf) > 0) {
            }
        } else {
            // The half-close after the answer gives the client an end of stream, while the
            // descriptor stays open for the destructor to close.
            send_all(fd, answer_);
            ::shutdown(fd, SHUT_WR);
        }
    }
    // SSL_set_fd leaves the socket with its owner, so this does not close fd.
    if (ssl) SSL_free(ssl);
}

// ---- SOCKS 5 -------------------------------------------------------------------

Socks5Proxy::Socks5Proxy() {
    listener_ = listen_on("127.0.0.1", port_);
    acceptor_ = std::thread([this] {
        accept_loop(listener_, stopping_, mutex_, open_, threads_, [this](int fd) { serve(fd); });
    });
}

Socks5Proxy::~Socks5Proxy() { stop_serving(listener_, stopping_, mutex_, open_, threads_, acceptor_); }

std::vector<Socks5Proxy::Request> Socks5Proxy::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void Socks5Proxy::serve(int fd) {
    unsigned char hello[2];
    if (!recv_exact(fd, hello, 2) || hello[0] != 5) return;
    std::string methods(hello[1], '\0');
    if (!recv_exact(fd, methods.data(), methods.size())) return;
    // The client's credentials are asked for whenever it offers them.
    const bool with_password = methods.find('\x02') != std::string::npos;
    if (!with_password && methods.find('\0') == std::string::npos) return;
    // A greeting of 5, 2, 0, 2 offers both methods and is answered 5, 2; a greeting of 5, 1, 0
    // offers none but the open one and gets 5, 0.
    const char choice[2] = {5, static_cast<char>(with_password ? 2 : 0)};
    if (!send_all(fd, std::string_view(choice, 2))) return;
    Request request;
    if (with_password) {
        unsigned char version_and_length[2];
        if (!recv_exact(fd, version_and_length, 2)) return;
        request.user.resize(version_and_length[1]);
        unsigned char password_length = 0;
        if (!recv_exact(fd, request.user.data(), request.user.size()) || !recv_exact(fd, &password_length, 1)) return;
        request.password.resize(password_length);
        if (!recv_exact(fd, request.password.data(), request.password.size())) return;
        // Any name and password are accepted; they are only recorded. The length is given because
        // the view would otherwise end at the zero byte.
        if (!send_all(fd, std::string_view("\x01\x00", 2))) return;
    }
    unsigned char connect[4];
    if (!recv_exact(fd, connect, 4) || connect[0] != 5 || connect[1] != 1) return;
    // Kept so that a test can tell a host name passed on to the proxy (3) from an address the
    // client sent itself.
    request.address_type = connect[3];
    if (request.address_type == 1) {
        unsigned char a[4];
        if (!recv_exact(fd, a, 4)) return;
        char text[INET_ADDRSTRLEN];
        request.host = inet_ntop(AF_INET, a, text, sizeof text);
    } else if (request.address_type == 3) {
        unsigned char length = 0;
        if (!recv_exact(fd, &length, 1)) return;
        request.host.resize(length);
        if (!recv_exact(fd, request.host.data(), length)) return;
    } else {
        unsigned char a[16];
        if (!recv_exact(fd, a, 16)) return;
        char text[INET6_ADDRSTRLEN];
        request.host = inet_ntop(AF_INET6, a, text, sizeof text);
    }
    unsigned char port[2];
    if (!recv_exact(fd, port, 2)) return;
    // The port comes high byte first: 0x1f, 0x90 gives 7936 + 144 = 8080.
    request.port = port[0] << 8 | port[1];
    {
        // Recorded before connecting, so requests the proxy then turns down show up too.
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
    }
    int upstream = -1;
    // Only these two spellings are connected, both to the IPv4 loopback without a lookup. Any
    // other host leaves upstream at -1 and gets reply code 4.
    if (request.host == "127.0.0.1" || request.host == "localhost") {
        upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(request.port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(upstream);
            upstream = -1;
        }
    }
    // Succeeded, or "host unreachable".
    const char reply[10] = {5, static_cast<char>(upstream < 0 ? 4 : 0), 0, 1, 0, 0, 0, 0, 0, 0};
    if (!send_all(fd, std::string_view(reply, sizeof reply)) || upstream < 0) {
        if (upstream >= 0) ::close(upstream);
        return;
    }
    {
        // From here stop_serving closes upstream. If it has already gone through open_, stopping_
        // is set and the loop below does not start; otherwise its shutdown wakes the poll, which
        // has no timeout.
        std::lock_guard lock(mutex_);
        open_.push_back(upstream);
    }
    char buf[16384];
    pollfd fds[2] = {{fd, POLLIN, 0}, {upstream, POLLIN, 0}};
    while (!stopping_ && ::poll(fds, 2, -1) > 0) {
        for (int i = 0; i < 2; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
            // fds[1 - i] is the other end: what the client (0) sends goes to upstream (1) and
            // back. The end of either side ends both directions, and n is tested first so that a
            // negative count is never cast to a size.
            if (n <= 0 || !send_all(fds[1 - i].fd, std::string_view(buf, static_cast<std::size_t>(n)))) {
                ::shutdown(fd, SHUT_RDWR);
                ::shutdown(upstream, SHUT_RDWR);
                return;
            }
        }
    }
}

}  // namespace tandrel::test

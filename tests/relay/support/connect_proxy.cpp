/*
 * Runs an HTTP CONNECT proxy on a loopback port and records the target and Proxy-Authorization of
 * each tunnel asked for. One thread accepts clients, and each client gets a thread in serve(),
 * which reads the request, connects to the target and relays bytes until either side ends. Sockets
 * stay in open_ until the destructor closes them, so serve() just returns when it is done. mutex_
 * guards open_ and tunnels_, which the threads share.
 */
#include "relay/support/connect_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string_view>

namespace tandrel::test {
namespace {

// send() may take only part of the data, so this repeats until all of it is out. With n at 0 it
// succeeds without a call. MSG_NOSIGNAL turns a closed peer into an error return instead of a
// SIGPIPE that would end the process.
bool send_all(int fd, const char* data, std::size_t n) {
    while (n > 0) {
        const ssize_t sent = ::send(fd, data, n, MSG_NOSIGNAL);
        if (sent <= 0) return false;
        data += sent;
        n -= static_cast<std::size_t>(sent);
    }
    return true;
}

// The value of header `name` (matched without regard to case) in `head`.
std::string header(std::string_view head, std::string_view name) {
    // Starting at the first line break skips the request line.
    std::size_t at = 0;
    while ((at = head.find("\r\n", at)) != std::string_view::npos) {
        at += 2;
        const std::size_t end = head.find("\r\n", at);
        const std::string_view line = head.substr(at, end == std::string_view::npos ? end : end - at);
        // The size check comes first, so the index and the comparison stay inside the line. For
        // Proxy-Authorization, 19 characters long, the colon has to be at index 19.
        if (line.size() > name.size() && line[name.size()] == ':' &&
            strncasecmp(line.data(), name.data(), name.size()) == 0) {
            std::string_view value = line.substr(name.size() + 1);
            while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
            return std::string(value);
        }
    }
    return {};
}

// Takes an IPv4 address or localhost with a port; other names are not resolved and give -1. On
// success the caller owns the descriptor.
int connect_to(const std::string& target) {
    const std::size_t colon = target.rfind(':');
    if (colon == std::string::npos) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(std::stoi(target.substr(colon + 1))));
    std::string host = target.substr(0, colon);
    if (host == "localhost") host = "127.0.0.1";
    if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return -1;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

ConnectProxy::ConnectProxy() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // addr has port 0, so the kernel picks a free one and getsockname() reads it back.
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("connect proxy: cannot listen on 127.0.0.1");
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

ConnectProxy::~ConnectProxy() {
    // Set before the shutdown, so that the accept loop sees it when its blocked accept4() fails.
    // Once that thread is joined, nothing adds to threads_ any more.
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    ::close(listener_);
    {
        std::lock_guard lock(mutex_);
        // Shutdown wakes threads blocked in recv() or poll(). Closing has to wait until they are
        // joined, or a descriptor number could be reused under them. The lock is dropped before
        // the joins because serve() takes it too.
        for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& t : threads_) t.join();
    for (int fd : open_) ::close(fd);
}

std::vector<ConnectProxy::Tunnel> ConnectProxy::tunnels() const {
    std::lock_guard lock(mutex_);
    return tunnels_;
}

void ConnectProxy::accept_loop() {
    while (!stopping_) {
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            // EINVAL is what accept gives on a listener that was shut down; other errors concern
            // one connection and are retried.
            if (stopping_ || errno == EINVAL) return;
            continue;
        }
        std::lock_guard lock(mutex_);
        open_.push_back(client);
        threads_.emplace_back([this, client] { serve(client); });
    }
}

void ConnectProxy::serve(int client) {
    std::string head;
    char buf[16384];
    // A request whose head has not ended by 65536 bytes stops the reading and gets the 405 below.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        const ssize_t n = ::recv(client, buf, sizeof buf, 0);
        if (n <= 0) return;  // the socket is closed by the destructor's list
        head.append(buf, static_cast<std::size_t>(n));
    }
    const std::size_t head_end = head.find("\r\n\r\n");
    if (head_end == std::string::npos || !head.starts_with("CONNECT ")) {
        static constexpr std::string_view refused = "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n";
        send_all(client, refused.data(), refused.size());
        return;
    }
    const std::size_t target_end = head.find(' ', 8);
    Tunnel tunnel{head.substr(8, target_end - 8), header(std::string_view(head).substr(0, head_end + 2), "Proxy-Authorization")};
    {
        std::lock_guard lock(mutex_);
        // Recorded before connecting, so a target that cannot be reached is listed as well.
        tunnels_.push_back(tunnel);
    }
    const int upstream = connect_to(tunnel.target);
    if (upstream < 0) {
        static constexpr std::string_view failed = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
        send_all(client, failed.data(), failed.size());
        return;
    }
    {
        std::lock_guard lock(mutex_);
        open_.push_back(upstream);
    }
    static constexpr std::string_view ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    const std::string early = head.substr(head_end + 4);  // bytes sent before our answer
    if (!send_all(client, ok.data(), ok.size()) || !send_all(upstream, early.data(), early.size())) return;
    pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
    // The poll has no timeout; the destructor's shutdown is what wakes an idle tunnel.
    while (!stopping_ && ::poll(fds, 2, -1) > 0) {
        for (int i = 0; i < 2; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
            // Index 1 - i is the other side. The end of one direction ends both, so a half-closed
            // tunnel is not kept open.
            if (n <= 0 || !send_all(fds[1 - i].fd, buf, static_cast<std::size_t>(n))) {
                ::shutdown(client, SHUT_RDWR);
                ::shutdown(upstream, SHUT_RDWR);
                return;
            }
        }
    }
}

}  // namespace tandrel::test

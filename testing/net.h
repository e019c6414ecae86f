#pragma once
// Test support: loopback sockets. A LoopbackSocket is bound on a port the
// kernel chose (a stream socket listens); connect_to opens a connection to an
// address and port; free_port and refused_url name ports where nothing
// listens; a BlackHole accepts connections and never answers. Header-only.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace bastrel::testing {

// An IPv4 or IPv6 socket address for `ip` (numeric) and `port`; its length,
// or 0 when `ip` is neither form.
inline socklen_t socket_address(const char* ip, int port, sockaddr_storage& out) {
  out = {};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
  if (::inet_pton(AF_INET, ip, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    return sizeof *v4;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
  if (::inet_pton(AF_INET6, ip, &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    return sizeof *v6;
  }
  return 0;
}

// A socket of `type` connected to `ip`:`port` (the family follows the
// address): its descriptor, close-on-exec, for the caller to close; or -1
// with errno saying why. Allocates nothing, so a forked child may call it.
inline int connect_to(const char* ip, int port, int type = SOCK_STREAM) {
  sockaddr_storage address;
  const socklen_t len = socket_address(ip, port, address);
  if (len == 0) {
    errno = EINVAL;
    return -1;
  }
  const int fd = ::socket(address.ss_family, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), len) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

// A socket of `type` and `family` bound to a port the kernel chose, on the
// family's loopback address unless `address` names another; a stream socket
// listens. Throws when it cannot be made. What it accepted is closed with it.
class LoopbackSocket {
 public:
  explicit LoopbackSocket(int type = SOCK_STREAM, int family = AF_INET,
                          const char* address = nullptr) {
    if (address == nullptr) address = family == AF_INET6 ? "::1" : "127.0.0.1";
    sockaddr_storage a;
    socklen_t len = socket_address(address, 0, a);
    if (len == 0 || a.ss_family != family)
      throw std::invalid_argument("not an address of the family");
    fd_ = ::socket(family, type | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        (type == SOCK_STREAM && ::listen(fd_, 1024) != 0) ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      const std::string why = std::strerror(errno);
      close();
      throw std::runtime_error(std::string("cannot bind a socket on ") + address + ": " + why);
    }
    port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port
                                     : reinterpret_cast<sockaddr_in*>(&a)->sin_port);
  }
  ~LoopbackSocket() { close(); }
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;

  int fd() const { return fd_; }
  int port() const { return port_; }

  // Takes the next pending connection (waiting for one); its descriptor, or
  // -1. It stays open until the socket is closed.
  int accept() {
    const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn >= 0) accepted_.push_back(conn);
    return conn;
  }

  // Accepts one client and returns all it sent before hanging up; nothing
  // when no client came, or it did not hang up, within `timeout`.
  std::optional<std::string> receive(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto readable = [&](int fd) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      return left.count() > 0 && ::poll(&p, 1, static_cast<int>(left.count())) == 1;
    };
    if (!readable(fd_)) return std::nullopt;
    const int conn = accept();
    if (conn < 0) return std::nullopt;
    std::optional<std::string> sent;
    std::string got;
    while (readable(conn)) {
      char buf[256];
      const ssize_t n = ::read(conn, buf, sizeof buf);
      if (n == 0) sent = got;
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return sent;
  }

  // Closes the socket and what it accepted: connections still pending are
  // reset, so whoever waits on them stops waiting.
  void close() {
    for (int fd : accepted_) ::close(fd);
    accepted_.clear();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> accepted_;
};

// A loopback port of `type` that was free a moment ago: nothing listens
// there now, so a connection to it is refused.
inline int free_port(int type = SOCK_STREAM) { return LoopbackSocket(type).port(); }

// A loopback URL where nothing listens: connections are refused.
inline std::string refused_url() { return "https://127.0.0.1:" + std::to_string(free_port()); }

// A TCP port on 127.0.0.1 that accepts connections (the kernel completes the
// handshake) and never answers: requests to it hang until their time-out.
class BlackHole {
 public:
  int port() const { return socket_.port(); }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port()); }
  // Stops listening: pending connections are reset, so waiting requests end.
  void close() { socket_.close(); }

 private:
  LoopbackSocket socket_;
};

}  // namespace bastrel::testing

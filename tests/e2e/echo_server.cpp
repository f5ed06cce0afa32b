/*
 * Provides loopback TCP helpers for end-to-end tests. EchoServer binds an ephemeral port, listens,
 * and starts an acceptor thread that hands each connection to its own detached echo thread. Free
 * functions find an unused port, connect with retries, and run one send-then-read exchange. The
 * destructor stops and joins only the acceptor; echo threads end on their own when their peer
 * closes.
 */
#include "echo_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace velmor_tunnel::e2e {

namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Echoes until the peer's end or a read error, then half-closes so the peer reads an end after the
// last echoed byte. MSG_NOSIGNAL keeps a send to a closed peer from raising SIGPIPE. A failed send
// drops the rest of that chunk and goes back to reading.
void echo(int fd) {
  char buf[8192];
  while (true) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    ssize_t done = 0;
    while (done < n) {
      const ssize_t w = send(fd, buf + done, static_cast<std::size_t>(n - done), MSG_NOSIGNAL);
      if (w <= 0) break;
      done += w;
    }
  }
  shutdown(fd, SHUT_WR);
  close(fd);
}

}  // namespace

EchoServer::EchoServer() {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto a = loopback(0);
  socklen_t len = sizeof a;
  if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 16) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    throw std::runtime_error("echo server: cannot listen");
  }
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] {
    while (!stopping_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms poll timeout bounds how long the destructor's join waits after stopping_ is set.
      if (poll(&p, 1, 50) <= 0) continue;
      const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) std::thread(echo, c).detach();
    }
  });
}

EchoServer::~EchoServer() {
  stopping_ = true;
  acceptor_.join();
  close(fd_);
}

std::uint16_t free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto a = loopback(0);
  socklen_t len = sizeof a;
  // Port 0 lets the kernel choose; the port is read back and the socket closed, so the port is
  // free only until someone else binds it.
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

int connect_local(std::uint16_t port, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto a = loopback(port);
    // Retries every 20 ms because the listener may not be up yet, with a fresh socket each time
    // since a failed connect leaves a socket unusable.
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

std::string exchange(int fd, const std::string& data, int timeout_ms) {
  send(fd, data.data(), data.size(), MSG_NOSIGNAL);
  // Half-closing right after the send lets an echoing peer see the end and close, which ends the
  // read loop before the deadline.
  shutdown(fd, SHUT_WR);
  std::string got;
  char buf[8192];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return got;
}

}  // namespace velmor_tunnel::e2e

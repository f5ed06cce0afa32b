#pragma once
// A loopback TCP echo server on its own threads: echoes what it reads and half-closes when the
// peer does. Also helpers to talk to a local port from a test.

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace velmor_tunnel::e2e {

class EchoServer {
 public:
  EchoServer();
  ~EchoServer();
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
};

// A port on 127.0.0.1 that nothing listens on (bound once, then closed).
std::uint16_t free_port();
// Connects to 127.0.0.1:port, retrying until the deadline; -1 when it never succeeds.
int connect_local(std::uint16_t port, int timeout_ms = 10000);
// Sends data, half-closes and reads everything until the peer's end (at most timeout_ms).
std::string exchange(int fd, const std::string& data, int timeout_ms = 10000);

}  // namespace velmor_tunnel::e2e

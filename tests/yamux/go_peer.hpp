#pragma once
// The Go reference peer as a child process: it listens on a loopback port, serves one
// connection in the server role and exits when that session ends.

#include <cstdint>
#include <string>
#include <vector>

namespace velmor_tunnel::mux::yamux::testing {

class GoPeer {
 public:
  // Starts the peer in the given mode and waits for its port.
  explicit GoPeer(const std::string& mode);
  ~GoPeer();
  GoPeer(const GoPeer&) = delete;
  GoPeer& operator=(const GoPeer&) = delete;

  std::uint16_t port() const { return port_; }

  // The peer program, or empty when it was not built.
  static std::string program();
  // Runs it to completion with the arguments and returns its standard output.
  static std::string run(const std::vector<std::string>& args);

 private:
  int pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace velmor_tunnel::mux::yamux::testing

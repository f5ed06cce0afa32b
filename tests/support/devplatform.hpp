#pragma once
// Runs velmor-devplatform (the development relay and fake APIs) as a child process for a test:
// starts it on loopback with port 0, reads its addresses, drives its control endpoint, stops it.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmor_tunnel::testing {

struct DevPlatformOptions {
  std::vector<std::string> args;  // further command-line options (see tools/devplatform/README.md)
  bool tls = false;               // also listen for wss, with a certificate of test_ca_pem()
  std::uint16_t port = 0;         // the plain listener's port (0 picks one; a fixed one restarts a relay)
};

class DevPlatform {
 public:
  explicit DevPlatform(DevPlatformOptions options = {});
  ~DevPlatform();
  DevPlatform(const DevPlatform&) = delete;
  DevPlatform& operator=(const DevPlatform&) = delete;

  std::uint16_t port() const { return port_; }
  int pid() const { return pid_; }
  // Kills the program at once (SIGKILL: no WebSocket Close, no GoAway) and reaps it.
  void kill();
  std::uint16_t tls_port() const { return tls_port_; }
  // "ws://127.0.0.1:PORT" + path; "wss://localhost:TLSPORT" + path.
  std::string ws_url(std::string_view path = "/relay") const;
  std::string wss_url(std::string_view path = "/relay") const;

  // Control endpoint (and fake APIs) over plain HTTP; throws std::runtime_error unless 2xx.
  std::string get(std::string_view target) const;
  std::string post(std::string_view target, std::string_view json = "{}") const;
  // Sends one request and returns the status and body, whatever the status.
  std::pair<int, std::string> request(std::string_view method, std::string_view target,
                                      std::string_view body) const;

  void add_session(std::string_view id) const;
  // Replaces the relay's behaviour for the connections that come next ("{}" resets it).
  void set_behaviour(std::string_view json) const;
  // An action on the newest admitted connection of a session's end ("client" or "device").
  void command(std::string_view session, std::string_view role, std::string_view action,
               std::string_view json = "{}") const;
  // GET /_relay/state as JSON text.
  std::string state() const { return get("/_relay/state"); }

 private:
  int pid_ = -1;
  int out_fd_ = -1;
  std::uint16_t port_ = 0;
  std::uint16_t tls_port_ = 0;
};

// The test CA (PEM) that signs the wss listener's certificate (for localhost and 127.0.0.1);
// generated once per test program with the openssl tool.
const std::string& test_ca_pem();

}  // namespace velmor_tunnel::testing

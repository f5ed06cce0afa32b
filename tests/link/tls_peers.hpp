#pragma once
// What the TLS transport tests need around them: certificates made for the test (a CA, a second
// CA nobody trusts, leaves that are good, expired or for another name) and peer programs run as
// children with their standard input and output piped.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmor_tunnel::testing {

struct LeafSpec {
  std::string alt_names = "DNS:localhost,IP:127.0.0.1";  // subjectAltName
  bool untrusted_issuer = false;  // signed by the CA nobody trusts
  bool expired = false;           // valid until yesterday
};

struct LeafFiles {
  std::string cert;  // PEM file paths
  std::string key;
};

// A temporary directory of certificates made with OpenSSL, removed at the end.
class TestPki {
 public:
  TestPki();
  ~TestPki();
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  const std::string& ca_pem() const { return ca_pem_; }
  std::string ca_file() const { return (dir_ / "ca.pem").string(); }
  // A server certificate and key under name (a file stem).
  LeafFiles leaf(const std::string& name, const LeafSpec& spec = {});

 private:
  std::filesystem::path dir_;
  std::string ca_pem_;
  struct Keys;
  std::unique_ptr<Keys> keys_;
};

// A child process with pipes to its standard input and output (standard error goes to
// /dev/null); killed and reaped when this goes.
class PeerProcess {
 public:
  explicit PeerProcess(const std::vector<std::string>& argv);
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  // A line of its output (without the newline), waiting at most limit; nullopt on timeout/end.
  std::optional<std::string> read_line(std::chrono::milliseconds limit = std::chrono::seconds(10));
  void write(const std::string& text);
  // The pipe ends, for Asio descriptors (the caller then owns them: -1 here afterwards).
  int release_stdin();
  int release_stdout();
  // Waits for its exit (at most limit) and returns its status, or -1.
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  int pid_ = -1;
  int in_ = -1;
  int out_ = -1;
};

// The path of a program on PATH, or "" (a case that needs it then skips).
std::string find_on_path(const std::string& name);

// A port on 127.0.0.1 that was free a moment ago (for peers that cannot report theirs).
unsigned short free_port();

}  // namespace velmor_tunnel::testing

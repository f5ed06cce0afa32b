#pragma once
// A real OpenSSH server on loopback for whole-program tests: a host key and a user key made with
// ssh-keygen in a directory of its own, its own sshd_config, and an ssh_config for the client
// side that logs in with that key as the current user without asking anything.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmor_tunnel::e2e {

class SshdServer {
 public:
  // Why OpenSSH cannot be used on this machine (sshd, ssh or ssh-keygen missing), if so.
  static std::optional<std::string> missing();

  // Starts sshd and waits until it accepts connections; throws std::runtime_error otherwise.
  SshdServer();
  ~SshdServer();
  SshdServer(const SshdServer&) = delete;
  SshdServer& operator=(const SshdServer&) = delete;

  std::uint16_t port() const { return port_; }
  // For `ssh -F`: the user key, no host key checks or records, batch mode, errors only.
  const std::string& client_config() const { return client_config_; }
  // The user name that the key logs in as (the current user's).
  const std::string& user() const { return user_; }
  // What sshd wrote so far (for failure messages).
  std::string log() const;

  // The ssh client's path.
  static std::string ssh_path();

 private:
  void prepare();  // keys, authorized_keys, the client's configuration
  // False when the port was taken meanwhile.
  bool start_on(std::uint16_t port);

  std::string dir_;
  std::string client_config_;
  std::string user_;
  std::uint16_t port_ = 0;
  int pid_ = -1;
};

// A remote command for ssh to run through a tunnel, with what must come back from it.
struct RemoteCommand {
  std::string command, out, err;
  int status;
};

// Output on each stream and the exit statuses that ssh passes on (0, 3, 255).
std::vector<RemoteCommand> remote_commands(const SshdServer& sshd);

// The test program's one sshd, started on first use and stopped when the program ends. Null when
// OpenSSH is missing, with the reason in *why; throws when sshd does not start.
SshdServer* test_sshd(std::string* why);

}  // namespace velmor_tunnel::e2e

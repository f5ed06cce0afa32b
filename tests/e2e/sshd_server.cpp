/*
 * Runs a private OpenSSH server on loopback for the end-to-end tests. The constructor makes a
 * temporary directory, prepare() fills it with keys, authorized_keys and the client's ssh_config,
 * and start_on() writes sshd_config for one port, forks sshd and polls its log and the port until
 * it listens. A port clash makes start_on() return false so the constructor tries another port,
 * five times at most. Any failure in construction removes the directory; the destructor terminates
 * sshd and removes it too. test_sshd keeps a single instance in a function-local static, built on
 * the first call for which missing() finds the tools.
 */
#include "sshd_server.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "echo_server.hpp"

namespace velmor_tunnel::e2e {
namespace {

namespace fs = std::filesystem;

// sshd is taken from this fixed path rather than from PATH, unlike ssh and ssh-keygen.
const char* const SSHD = "/usr/sbin/sshd";

// The program's path as the shell would find it on PATH; empty when it is not there.
std::string on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  // With PATH unset the search uses "/usr/bin:/bin"; a PATH of "/a::/b" yields "/a", "" and "/b"
  // in turn.
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    // An empty PATH entry stands for the current directory, as in the shell.
    const fs::path p = fs::path(dir.empty() ? "." : dir) / name;
    // The first executable match wins, so earlier directories shadow later ones.
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return {};
}

// A file that cannot be opened reads as an empty string, so log() before sshd has written anything
// gives "".
std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// -N '' makes an unencrypted key, which sshd and ssh in BatchMode can use without a prompt; the
// command writes both file and file.pub, and a nonzero status throws.
void keygen(const fs::path& file, const std::string& comment) {
  const std::string cmd = "ssh-keygen -q -t ed25519 -N '' -C '" + comment + "' -f '" + file.string() +
                          "' </dev/null >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("ssh-keygen could not make " + file.string());
}

}  // namespace

std::optional<std::string> SshdServer::missing() {
  if (::access(SSHD, X_OK) != 0) return std::string(SSHD) + " is not installed";
  for (const char* tool : {"ssh", "ssh-keygen"}) {
    if (on_path(tool).empty()) return std::string(tool) + " is not on PATH";
  }
  return std::nullopt;
}

std::string SshdServer::ssh_path() { return on_path("ssh"); }

SshdServer::SshdServer() {
  // The effective uid's name is the account the user key logs in as.
  if (const passwd* pw = ::getpwuid(::geteuid()); pw != nullptr) user_ = pw->pw_name;
  if (user_.empty()) throw std::runtime_error("no user name for the current user");

  // mkdtemp overwrites the XXXXXX in place, so tmpl then holds the created directory's path.
  char tmpl[] = "/tmp/velmor-sshd-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  // A constructor that throws never runs the destructor, so this handler removes the directory
  // itself before rethrowing.
  try {
    prepare();
    // The port is free when chosen but may be taken before sshd binds it; then another one.
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (start_on(free_port())) return;
    }
    throw std::runtime_error("sshd could not bind a port:\n" + log());
  } catch (...) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
    throw;
  }
}

void SshdServer::prepare() {
  const fs::path dir(dir_);
  keygen(dir / "host_key", "velmor test host");
  keygen(dir / "user_key", "velmor test user");
  // The user's own public key becomes the only authorized key, so that key and no other logs in.
  fs::copy_file(dir / "user_key.pub", dir / "authorized_keys");
  // sshd's privilege separation runs in this directory; a fresh container may not have it.
  ::mkdir("/run/sshd", 0755);

  // Host key checks are off and known-hosts files are /dev/null because the host key is new on
  // every run.
  client_config_ = (dir / "ssh_config").string();
  std::ofstream(client_config_) << "Host *\n"
                                << "  IdentityFile " << (dir / "user_key").string() << "\n"
                                << "  IdentitiesOnly yes\n"
                                << "  IdentityAgent none\n"
                                << "  StrictHostKeyChecking no\n"
                                << "  UserKnownHostsFile /dev/null\n"
                                << "  GlobalKnownHostsFile /dev/null\n"
                                << "  BatchMode yes\n"
                                << "  LogLevel ERROR\n"
                                << "  ConnectTimeout 30\n";
}

bool SshdServer::start_on(std::uint16_t port) {
  const fs::path dir(dir_);
  const fs::path config = dir / "sshd_config";
  // Rewritten with trunc on each attempt; only the ListenAddress port differs.
  std::ofstream(config, std::ios::trunc) << "ListenAddress 127.0.0.1:" << port << "\n"
                                         << "HostKey " << (dir / "host_key").string() << "\n"
                                         << "AuthorizedKeysFile " << (dir / "authorized_keys").string() << "\n"
                                         << "PidFile none\n"
                                         << "StrictModes no\n"
                                         << "UsePAM no\n"
                                         << "PasswordAuthentication no\n"
                                         << "KbdInteractiveAuthentication no\n"
                                         << "PubkeyAuthentication yes\n"
                                         << "PermitRootLogin prohibit-password\n"
                                         << "PrintMotd no\n"
                                         << "PrintLastLog no\n";
  const std::string log_path = (dir / "sshd.log").string();
  // -D keeps sshd in the foreground, so the forked pid is sshd itself for waitpid and kill; -e
  // sends its log to stderr, which becomes sshd.log.
  std::vector<std::string> args{SSHD, "-D", "-e", "-f", config.string()};
  std::vector<char*> argv;
  // The pointers refer into args, which must stay alive until execv; building them before fork
  // keeps the child from allocating.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Taken before fork so the child can tell whether its parent already died.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // sshd must not outlive a test program that crashes or is killed.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl ran, no death signal would ever come; the changed parent pid
    // reveals that.
    if (::getppid() != parent) ::_exit(127);
    const int null_fd = ::open("/dev/null", O_RDONLY);
    // O_TRUNC clears the previous attempt's log, so an old "Address already in use" is not read as
    // this port's.
    const int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (null_fd < 0 || log_fd < 0) ::_exit(127);
    ::dup2(null_fd, STDIN_FILENO);
    ::dup2(log_fd, STDOUT_FILENO);
    ::dup2(log_fd, STDERR_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }

  const std::string listening = "Server listening on 127.0.0.1 port " + std::to_string(port);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // sshd already exited: a bind clash means try another port, anything else is fatal.
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      if (log().find("Address already in use") != std::string::npos) return false;
      throw std::runtime_error("sshd exited at start:\n" + log());
    }
    if (log().find(listening) != std::string::npos) {
      // The log line alone is not taken as proof; a connection to the port must succeed too.
      const int fd = connect_local(port);
      if (fd >= 0) {
        ::close(fd);
        // Set only on success, so the destructor signals only an sshd that started.
        pid_ = pid;
        port_ = port;
        return true;
      }
    }
    // Polls every 10 ms for up to 30 s.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // The child was killed and reaped above, so no process outlives the throw.
  throw std::runtime_error("sshd did not start in time:\n" + log());
}

SshdServer::~SshdServer() {
  // pid_ stays -1 unless start_on() succeeded.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

SshdServer* test_sshd(std::string* why) {
  if (auto reason = SshdServer::missing()) {
    *why = *reason;
    return nullptr;
  }
  // Built on the first call that gets past missing() and destroyed at program exit; if the
  // constructor throws, a later call tries again.
  static SshdServer server;
  return &server;
}

// Read afresh on each call, so it includes everything sshd has written up to now.
std::string SshdServer::log() const { return read_text(fs::path(dir_) / "sshd.log"); }

// Each entry gives the command, the expected stdout, stderr and exit status; the first depends on
// the login name.
std::vector<RemoteCommand> remote_commands(const SshdServer& sshd) {
  return {
      {"echo hello from $(id -un)", "hello from " + sshd.user() + "\n", "", 0},
      {"echo bye; echo oops >&2; exit 3", "bye\n", "oops\n", 3},
      {"exit 255", "", "", 255},
  };
}

}  // namespace velmor_tunnel::e2e

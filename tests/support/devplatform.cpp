/*
 * Starts velmor-devplatform as a child process whose standard output is a pipe, and reads its
 * lines until "ready" to learn the plain and TLS ports. It stops the child with SIGTERM on
 * destruction or with SIGKILL on demand. For TLS runs, a temporary CA and a localhost server
 * certificate are made once per process with the openssl command and removed at exit. The control
 * endpoint is driven by blocking HTTP/1.1 requests over loopback, each on its own connection.
 */
#include "support/devplatform.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#ifndef VELMOR_DEVPLATFORM_PATH
// Without a path from the build, execv gets this bare name. execv does not search PATH, so the
// name is taken relative to the working directory.
#define VELMOR_DEVPLATFORM_PATH "velmor-devplatform"
#endif

namespace velmor_tunnel::testing {
namespace {

namespace fs = std::filesystem;

// Owns the temporary directory that holds the CA and server files. Its destructor removes the
// whole directory and ignores errors.
struct TestCa {
  fs::path dir;
  std::string ca_pem;
  ~TestCa() {
    std::error_code ec;
    // dir is empty only when no directory was ever assigned.
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

const TestCa& test_ca() {
  // Made on first use and kept for the rest of the program. As a static local, its destructor
  // deletes the directory at exit.
  static const TestCa ca = [] {
    char tmpl[] = "/tmp/velmor-test-ca-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    // mkdtemp has replaced the X's in tmpl with a unique suffix.
    TestCa out{tmpl, {}};
    std::ofstream(out.dir / "server.ext")
        << "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
           "extendedKeyUsage=serverAuth\n";
    std::string d = out.dir.string();
    std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    // Runs three openssl steps in the directory. They make a self-signed P-256 CA, then a key and
    // request for CN localhost, then the server certificate signed by that CA with the names and
    // usages from server.ext, valid for two days.
    std::string cmd =
        "cd " + d + " && openssl req -x509" + key + " -keyout ca.key -out ca.pem -days 2" +
        " -subj '/CN=velmor test CA' -addext basicConstraints=critical,CA:TRUE" +
        " -addext keyUsage=critical,keyCertSign,cRLSign" +
        " && openssl req" + key + " -keyout server.key -out server.csr -subj /CN=localhost" +
        " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial" +
        " -out server.pem -days 2 -extfile server.ext";
    // openssl's output is discarded; only its exit status is checked.
    cmd += " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl could not make the test CA");
    out.ca_pem = read_file(out.dir / "ca.pem");
    return out;
  }();
  return ca;
}

// Reads one byte at a time, so nothing past the newline is taken from the pipe. Each poll waits
// only for the time left until the shared deadline.
std::string read_line(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string line;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    // A timeout and a poll error both end start-up with the same exception.
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      throw std::runtime_error("velmor-devplatform did not start in time");
    }
    char c;
    // A return of 0 means the pipe's write end closed, which happens when the child exits,
    // including after a failed execv.
    if (read(fd, &c, 1) != 1) throw std::runtime_error("velmor-devplatform exited at start");
    if (c == '\n') return line;
    line += c;
  }
}

std::uint16_t port_of(const std::string& line) {
  return static_cast<std::uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));
}

}  // namespace

const std::string& test_ca_pem() { return test_ca().ca_pem; }

DevPlatform::DevPlatform(DevPlatformOptions options) {
  // Port 0 lets the relay pick a free port, which is learned from its output.
  std::vector<std::string> args{VELMOR_DEVPLATFORM_PATH, "--listen", "127.0.0.1:" + std::to_string(options.port)};
  if (options.tls) {
    const auto& ca = test_ca();
    args.insert(args.end(), {"--tls-listen", "127.0.0.1:0", "--tls-cert", (ca.dir / "server.pem").string(),
                             "--tls-key", (ca.dir / "server.key").string()});
  }
  args.insert(args.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  // execv needs mutable char pointers; they point into args, and the list must end with nullptr.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  // Saved before fork so that the child can tell whether its parent has already died.
  pid_t parent = getpid();
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // The relay must not outlive a test program that crashes or is killed.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The parent-death signal only covers a parent that dies after prctl, so a child whose parent
    // is already gone exits at once.
    if (getppid() != parent) _exit(127);
    // The pipe becomes the child's stdout. Both original descriptors are closed, leaving stdout as
    // the only holder of the write end.
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    execv(argv[0], argv.data());
    // Reached only when execv fails. _exit skips the copied program's static destructors, such as
    // TestCa's, which would delete the shared CA directory.
    _exit(127);
  }
  // The parent closes its copy of the write end so that read returns 0 once the child exits.
  close(fds[1]);
  out_fd_ = fds[0];
  // A single 20-second budget covers the whole start-up, across all lines.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    auto line = read_line(out_fd_, deadline);
    if (line == "ready") break;
    // Other lines are ignored, and a port that is never announced stays 0.
    if (line.starts_with("listening http://")) port_ = port_of(line);
    if (line.starts_with("listening https://")) tls_port_ = port_of(line);
  }
}

DevPlatform::~DevPlatform() {
  // SIGTERM asks the relay to stop, and waitpid reaps it so that no zombie remains.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  if (out_fd_ >= 0) close(out_fd_);
}

void DevPlatform::kill() {
  // Setting pid_ to -1 below makes a second kill, and the destructor, leave the process alone.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::string DevPlatform::ws_url(std::string_view path) const {
  return "ws://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::string DevPlatform::wss_url(std::string_view path) const {
  return "wss://localhost:" + std::to_string(tls_port_) + std::string(path);
}

std::pair<int, std::string> DevPlatform::request(std::string_view method, std::string_view target,
                                                 std::string_view body) const {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port_);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    throw std::runtime_error("cannot reach velmor-devplatform");
  }
  std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                    std::to_string(port_) + "\r\nContent-Type: application/json\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
  for (std::size_t at = 0; at < req.size();) {
    // MSG_NOSIGNAL makes a closed peer give an error return instead of a SIGPIPE that would end
    // the test program.
    auto n = send(fd, req.data() + at, req.size() - at, MSG_NOSIGNAL);
    if (n <= 0) break;
    at += static_cast<std::size_t>(n);
  }
  std::string resp;
  char buf[4096];
  // Reads until the relay closes the connection, as the Connection: close header asks.
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) resp.append(buf, static_cast<std::size_t>(n));
  close(fd);
  auto sp = resp.find(' ');
  auto end = resp.find("\r\n\r\n");
  if (sp == std::string::npos || end == std::string::npos) throw std::runtime_error("bad answer from velmor-devplatform");
  // The status is the three characters after the first space. For example, "HTTP/1.1 204 No
  // Content" gives 204. The body is everything after the blank line.
  return {std::stoi(resp.substr(sp + 1, 3)), resp.substr(end + 4)};
}

std::string DevPlatform::get(std::string_view target) const {
  auto [status, body] = request("GET", target, "");
  // status / 100 != 2 rejects everything outside 200 to 299.
  if (status / 100 != 2) throw std::runtime_error("GET " + std::string(target) + ": " + body);
  return body;
}

std::string DevPlatform::post(std::string_view target, std::string_view json) const {
  auto [status, body] = request("POST", target, json);
  if (status / 100 != 2) throw std::runtime_error("POST " + std::string(target) + ": " + body);
  return body;
}

void DevPlatform::add_session(std::string_view id) const {
  post("/_relay/sessions", "{\"id\":\"" + std::string(id) + "\"}");
}

void DevPlatform::set_behaviour(std::string_view json) const { post("/_relay/behaviour", json); }

void DevPlatform::command(std::string_view session, std::string_view role, std::string_view action,
                          std::string_view json) const {
  // Builds the path from its parts. For example, session s1, role device and action close give
  // /_relay/sessions/s1/device/close.
  post("/_relay/sessions/" + std::string(session) + "/" + std::string(role) + "/" + std::string(action), json);
}

}  // namespace velmor_tunnel::testing

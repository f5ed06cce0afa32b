/*
 * Starts a child process with pipes on its standard streams and collects its output while a test
 * drives it. The constructor forks and execs, then gives the read ends to a reader thread (pump).
 * That thread appends to out_ and err_ under mu_ and wakes cv_, which wait_for and the accessors
 * rely on. finish reaps the child by polling waitpid, caches status_ and joins the reader, so its
 * Outcome holds everything written up to end of file on both pipes. Free helpers open loopback
 * listeners and inspect a process's descriptors through /proc.
 */
#include "program.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#ifndef VELMOR_TUNNEL_PATH
#define VELMOR_TUNNEL_PATH "velmor-tunnel"
#endif

namespace velmor_tunnel::e2e {

namespace {

// mkdtemp fills in the six X's in place, so the array must be writable and the string returned is
// the name it created.
std::string make_home() {
  char tmpl[] = "/tmp/velmor-e2e-home-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

}  // namespace

Program::Program(std::vector<std::string> args, Env env, std::string executable, std::string stdout_path,
                 int max_open_files) {
  // A program that ended before its input was written must not take the test down.
  ::signal(SIGPIPE, SIG_IGN);
  // A HOME the caller gives, UNSET included, is kept; only a missing one gets a fresh directory,
  // recorded in home_ so the destructor removes it.
  if (env.find("HOME") == env.end()) {
    home_ = make_home();
    env["HOME"] = home_;
  }
  // PATH is inherited only when the caller gave none; a caller's UNSET is dropped below, because
  // UNSET entries never reach envp.
  if (const char* path = std::getenv("PATH"); path != nullptr && env.find("PATH") == env.end()) env["PATH"] = path;
  // The sanitizers' settings of the test run reach the program too.
  for (const char* v : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* s = std::getenv(v); s != nullptr && env.find(v) == env.end()) env[v] = s;
  }

  // execve does no PATH search, so argv[0] must be a path the child can open directly.
  std::vector<std::string> argv_s{executable.empty() ? std::string(VELMOR_TUNNEL_PATH) : executable};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<std::string> env_s;
  for (const auto& [k, v] : env) {
    if (v != UNSET) env_s.push_back(k + "=" + v);
  }
  // These pointers point into argv_s and env_s, which must stay unchanged until execve; both
  // arrays end with the null entry execve requires.
  std::vector<char*> argv, envp;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  int in[2], out[2], err[2];
  // O_CLOEXEC keeps every pipe end out of the executed program; dup2 clears that flag on its
  // copies, so only descriptors 0, 1 and 2 survive exec.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  // Child side: any failure ends it through _exit, with 127 for a failed open or exec and 126 for
  // a refused descriptor limit, which finish then reports as the exit status.
  if (pid_ == 0) {
    dup2(in[0], 0);
    if (stdout_path.empty()) {
      dup2(out[1], 1);
    } else {
      // out[1] is not duplicated on this path, so the parent's out pipe reaches end of file once
      // exec closes it, and out_ stays empty.
      const int fd = open(stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0) _exit(127);
      dup2(fd, 1);
    }
    dup2(err[1], 2);
    if (max_open_files > 0) {
      rlimit lim{};
      // Only the soft limit changes and the hard limit read back is kept, so setrlimit fails,
      // giving 126, when max_open_files exceeds the hard limit.
      getrlimit(RLIMIT_NOFILE, &lim);
      lim.rlim_cur = static_cast<rlim_t>(max_open_files);
      if (setrlimit(RLIMIT_NOFILE, &lim) != 0) _exit(126);
    }
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  // Without closing the child's ends here, out and err would never reach end of file and pump
  // would never return.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  in_fd_ = in[1];
  out_fd_ = out[0];
  err_fd_ = err[0];
  reader_ = std::thread([this] { pump(); });
}

// A child never reaped is killed and reaped first, so no zombie remains and the reader can end
// once the pipes close.
Program::~Program() {
  if (!status_) {
    ::kill(pid_, SIGKILL);
    finish(std::chrono::seconds(5));
  }
  if (reader_.joinable()) reader_.join();
  if (in_fd_ >= 0) close(in_fd_);
  if (!home_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }
}

// Reads both pipes until each gives end of file or an error; such a pipe is closed and its fd set
// to -1, which poll then skips. eof_ is set last, so waiters stop hoping for text that can no
// longer come.
void Program::pump() {
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  int open = 2;
  char buf[4096];
  while (open > 0) {
    // EINTR retries; any other poll error ends reading and still marks eof_.
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
        continue;
      }
      std::lock_guard lock(mu_);
      (i == 0 ? out_ : err_).append(buf, static_cast<std::size_t>(n));
      cv_.notify_all();
    }
  }
  std::lock_guard lock(mu_);
  eof_ = true;
  cv_.notify_all();
}

// Blocks while the pipe is full. A failed write, such as EPIPE after the child closed its input
// (SIGPIPE is ignored), returns quietly with the rest unwritten.
void Program::write_stdin(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(in_fd_, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// The child sees end of file on its input; setting -1 makes later calls and the destructor skip
// the descriptor.
void Program::close_stdin() {
  if (in_fd_ >= 0) close(in_fd_);
  in_fd_ = -1;
}

void Program::signal(int sig) { ::kill(pid_, sig); }

// Rereads /proc/PID/status every 5 ms. running is only set from a State line, so SigCgt is only
// checked after one; a zombie or an unreadable file ends the wait with false at once. Example:
// SIGINT is 2, so bit 1, mask 0x2.
bool Program::wait_for_handler(int sig, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const std::string status_path = "/proc/" + std::to_string(pid_) + "/status";
  while (std::chrono::steady_clock::now() < deadline) {
    // SigCgt: the caught signals as a hexadecimal mask, bit n-1 for signal n.
    std::ifstream in(status_path);
    bool running = false;
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("State:")) running = line.find("zombie") == std::string::npos;
      if (running && line.starts_with("SigCgt:")) {
        // substr(7) drops the "SigCgt:" prefix; stoull skips the leading whitespace and parses the
        // rest as hexadecimal.
        const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
        if (mask & (1ULL << (sig - 1))) return true;
      }
    }
    if (!running) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// The predicate also stops at eof_, so an ended program returns promptly; the text is then checked
// again, so a timeout or end of output without it gives false.
bool Program::wait_for(const std::string& text, bool in_err, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    const std::string& s = in_err ? err_ : out_;
    return s.find(text) != std::string::npos || eof_;
  }) && (in_err ? err_ : out_).find(text) != std::string::npos;
}

bool Program::wait_for_err(const std::string& text, std::chrono::milliseconds timeout) {
  return wait_for(text, true, timeout);
}
bool Program::wait_for_out(const std::string& text, std::chrono::milliseconds timeout) {
  return wait_for(text, false, timeout);
}

std::string Program::err() const {
  std::lock_guard lock(mu_);
  return err_;
}
std::string Program::out() const {
  std::lock_guard lock(mu_);
  return out_;
}

// Polls waitpid with WNOHANG every 5 ms and, past the deadline, sends SIGKILL and waits blocking.
// status_ caches the result, so later calls and the destructor do not wait again.
Outcome Program::finish(std::chrono::milliseconds timeout) {
  if (!status_) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int st = 0;
    while (true) {
      const pid_t r = waitpid(pid_, &st, WNOHANG);
      if (r == pid_) break;
      if (r < 0 && errno != EINTR) break;
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, &st, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Example: exit(3) gives 3; death by SIGKILL (9) gives 128 + 9 = 137.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  if (reader_.joinable()) reader_.join();
  std::lock_guard lock(mu_);
  return Outcome{*status_, out_, err_};
}

// All of stdin_bytes is written and closed before waiting, so the program sees end of file right
// after them; timeout bounds only finish.
Outcome run(std::vector<std::string> args, Env env, std::string stdin_bytes, std::chrono::milliseconds timeout) {
  Program p(std::move(args), std::move(env));
  p.write_stdin(stdin_bytes);
  p.close_stdin();
  return p.finish(timeout);
}

// Binding port 0 lets the kernel choose a free port, which getsockname reads back into port. Any
// failed step closes the socket and throws.
int listen_loopback(std::uint16_t& port, int flags, int backlog, const std::string& what) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, backlog) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) close(fd);
    throw std::runtime_error(what + ": cannot listen");
  }
  port = ntohs(a.sin_port);
  return fd;
}

// An unreadable directory or a failed step just ends the count, so a process that is gone gives 0.
int open_fd_count(int pid) {
  std::error_code ec;
  int n = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++n;
  }
  return n;
}

// Same walk as open_fd_count; "?" marks a link that could not be read.
std::string open_fds(int pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  std::string out;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code lec;
    const auto target = std::filesystem::read_symlink(it->path(), lec);
    out += it->path().filename().string() + " -> " + (lec ? std::string("?") : target.string()) + "\n";
  }
  return out;
}

}  // namespace velmor_tunnel::e2e

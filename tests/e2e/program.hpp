#pragma once
// Runs velmor-tunnel as a child process with a controlled environment, for whole-program tests.

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velmor_tunnel::e2e {

using Env = std::map<std::string, std::string>;
// As the value of a variable: leave the variable out altogether (for HOME and PATH).
inline const std::string UNSET = "\x01unset";

struct Outcome {
  int status = -1;  // the exit status, or 128 + signal number
  std::string out;
  std::string err;
};

// A running program with its standard streams on pipes (stdin stays open until close_stdin).
class Program {
 public:
  // Only PATH and the given variables are set; HOME points at an empty directory unless given.
  // The executable is velmor-tunnel unless a path to another one is given. With stdout_path,
  // standard output goes to that file (such as /dev/full) instead of a pipe. A max_open_files
  // above 0 becomes the program's soft RLIMIT_NOFILE, set in the child before it starts.
  Program(std::vector<std::string> args, Env env = {}, std::string executable = {}, std::string stdout_path = {},
          int max_open_files = 0);
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  void write_stdin(const std::string& bytes);
  void close_stdin();
  void signal(int sig);
  int pid() const { return pid_; }
  // Waits until the program catches the signal (a handler of its own is in place), so that the
  // signal reaches the program rather than ending it; false on timeout or when it ended.
  bool wait_for_handler(int sig, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

  // Waits until standard error (or output) holds text; false on timeout or when the program ended.
  bool wait_for_err(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  bool wait_for_out(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::string err() const;
  std::string out() const;

  // Waits for the end (killing the program after the timeout) and collects what it wrote.
  Outcome finish(std::chrono::milliseconds timeout = std::chrono::seconds(30));

 private:
  bool wait_for(const std::string& text, bool in_err, std::chrono::milliseconds timeout);
  void pump();

  int pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  std::string err_;
  bool eof_ = false;
  std::thread reader_;
  std::optional<int> status_;
  std::string home_;
};

// Runs the program to its end with the given standard input.
Outcome run(std::vector<std::string> args, Env env = {}, std::string stdin_bytes = {},
            std::chrono::milliseconds timeout = std::chrono::seconds(30));

// A listening TCP socket on a free loopback port (socket flags such as SOCK_NONBLOCK added to
// SOCK_CLOEXEC); throws "WHAT: cannot listen".
int listen_loopback(std::uint16_t& port, int flags, int backlog, const std::string& what);

// How many descriptors the process holds open now.
int open_fd_count(int pid);
// Each open descriptor of the process and what it refers to, one per line, for failure messages.
std::string open_fds(int pid);

}  // namespace velmor_tunnel::e2e

#pragma once
// The ssh child process: started by name from the search path with an argument vector (never
// through a shell), inheriting the environment, working directory and standard streams.

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "velmor_tunnel/core/io_error.hpp"

namespace velmor_tunnel::app {

// The program and its arguments; argv[0] is the program's name.
struct ChildCommand {
  std::vector<std::string> argv;
};

// "ssh", found on the search path, with no arguments yet.
ChildCommand ssh_command();

class ChildProcess {
 public:
  // Starts the command; the error carries the system's text (for instance when no such program exists).
  static IoResult<ChildProcess> spawn(const ChildCommand& command, boost::asio::any_io_executor ex);

  // Waits until the child exits; its exit code, or 128 plus the signal that ended it. A
  // cancelled wait leaves the child running and unwaited.
  boost::asio::awaitable<IoResult<int>> wait();

  int pid() const;

  struct State;

 private:
  explicit ChildProcess(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace velmor_tunnel::app

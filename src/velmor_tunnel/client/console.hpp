#pragma once
// The console side of the stdio bridge: an input and an output descriptor used with blocking
// calls on threads of their own. A console may be a terminal, a pipe, a file or a socket that
// other processes share, so it is never switched to non-blocking mode.

#include <array>
#include <cstddef>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <unistd.h>

#include "velmor_tunnel/core/io_error.hpp"

namespace velmor_tunnel::client {

inline constexpr std::size_t STDIO_BUFFER_LEN = 8192;
using ConsoleBuffer = std::array<std::byte, STDIO_BUFFER_LEN>;

// The descriptors a bridge copies between: the process's standard input and output, or in
// tests any pair (they may refer to one socket).
struct ConsoleFds {
  int in = STDIN_FILENO;
  int out = STDOUT_FILENO;
};

// One bridge's use of the console. The caller resumes on its own executor after each call;
// a buffer is shared with the blocking call, which may outlive an abandoned caller.
class Console {
 public:
  struct Wake;
  // Fails only when the descriptors for cancelling a read cannot be made.
  static IoResult<std::shared_ptr<Console>> open(ConsoleFds fds);

  // What the input holds, up to the buffer's size; 0 at its end. The read waits beside a
  // wake-up pipe, so per-operation cancellation ends it at once with operation_aborted; after
  // that every read ends so.
  boost::asio::awaitable<IoResult<std::size_t>> read(std::shared_ptr<ConsoleBuffer> buf);
  // All of buf[0, len) to the output. Not cancellable: a blocked write waits for its reader.
  boost::asio::awaitable<IoResult<void>> write(std::shared_ptr<ConsoleBuffer> buf, std::size_t len);
  // Ends the output for its reader: a socket's sending half is shut down, and the descriptor
  // then refers to /dev/null, so that it is still open for whatever writes to it later. Called
  // after the last write has returned.
  boost::asio::awaitable<IoResult<void>> close_output();

  Console(ConsoleFds fds, std::shared_ptr<Wake> wake) : fds_(fds), wake_(std::move(wake)) {}

 private:
  ConsoleFds fds_;
  std::shared_ptr<Wake> wake_;
};

}  // namespace velmor_tunnel::client

#include "app/log/stderr.hpp"

#include <cerrno>
#include <mutex>
#include <string>

#include <unistd.h>

#include "app/text/escape_controls.hpp"

namespace velmor_tunnel::app {

namespace {
std::mutex& stderr_mutex() {
  static std::mutex m;
  return m;
}
}  // namespace

bool write_stderr_raw(std::string_view text) noexcept {
  std::lock_guard lock(stderr_mutex());
  // One write(2) takes the whole line unless it is interrupted or the pipe is short of room;
  // the rest follows while the lock is still held.
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool write_stderr(std::string_view text) {
  const bool line = text.ends_with('\n');
  if (line) text.remove_suffix(1);
  std::string safe = escape_controls(text);
  if (line) safe += '\n';
  return write_stderr_raw(safe);
}

}  // namespace velmor_tunnel::app

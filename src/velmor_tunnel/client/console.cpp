#include "velmor_tunnel/client/console.hpp"

#include <atomic>
#include <cerrno>
#include <span>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "velmor_tunnel/core/blocking_call.hpp"

namespace asio = boost::asio;

namespace velmor_tunnel::client {

// A pipe whose read end becomes readable, for good, once fired: a read waiting in poll() beside
// it returns, and so does every later one.
struct Console::Wake {
  int rd = -1;
  int wr = -1;
  std::atomic<bool> fired{false};
  ~Wake() {
    if (rd >= 0) ::close(rd);
    if (wr >= 0) ::close(wr);
  }
  void fire() {
    if (fired.exchange(true)) return;
    const char b = 1;
    while (::write(wr, &b, 1) < 0 && errno == EINTR) {
    }
  }
};

namespace {

// Console reads and writes block, so they run on threads of their own: one per direction.
asio::thread_pool& console_threads() {
  static auto* pool = new asio::thread_pool(2);  // lives as long as the process
  return *pool;
}

IoError errno_error(int err) {
  return IoError::from_system(boost::system::error_code(err, boost::system::system_category()));
}

IoResult<std::size_t> read_input(int fd, const Console::Wake& wake, std::span<std::byte> buf) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake.rd, POLLIN, 0}};
  for (;;) {
    const int r = ::poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return unexpected(errno_error(errno));
    if (fds[1].revents != 0) return unexpected(IoError::from_system(asio::error::operation_aborted));
    if (fds[0].revents != 0) break;  // data, the end, or an error that read() reports
  }
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return unexpected(errno_error(errno));
  }
}

IoResult<void> write_output(int fd, std::span<const std::byte> data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unexpected(errno_error(errno));
    if (n == 0) return unexpected(IoError::make(IoErrorKind::write_zero, "failed to write whole buffer"));
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

// Closing the descriptor alone would neither end a socket that standard input shares nor keep
// its number from being taken by the next descriptor the process opens.
IoResult<void> close_output_fd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode) && ::shutdown(fd, SHUT_WR) != 0 && errno != ENOTCONN) {
    return unexpected(errno_error(errno));
  }
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0) {
    ::close(fd);
    return {};
  }
  int r = 0;
  while ((r = ::dup2(null, fd)) < 0 && errno == EINTR) {
  }
  const int err = errno;
  ::close(null);
  if (r < 0) return unexpected(errno_error(err));
  return {};
}

}  // namespace

IoResult<std::shared_ptr<Console>> Console::open(ConsoleFds fds) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return unexpected(errno_error(errno));
  auto wake = std::make_shared<Wake>();
  wake->rd = p[0];
  wake->wr = p[1];
  return std::make_shared<Console>(fds, std::move(wake));
}

asio::awaitable<IoResult<std::size_t>> Console::read(std::shared_ptr<ConsoleBuffer> buf) {
  auto job = [fd = fds_.in, wake = wake_, buf = std::move(buf)] { return read_input(fd, *wake, *buf); };
  auto op = blocking_call<IoResult<std::size_t>>(console_threads(), std::move(job), [wake = wake_] { wake->fire(); });
  auto r = co_await std::move(op);
  co_return r;
}

asio::awaitable<IoResult<void>> Console::write(std::shared_ptr<ConsoleBuffer> buf, std::size_t len) {
  auto job = [fd = fds_.out, buf = std::move(buf), len] {
    return write_output(fd, std::span<const std::byte>(buf->data(), len));
  };
  auto op = blocking_call<IoResult<void>>(console_threads(), std::move(job));
  auto r = co_await std::move(op);
  co_return r;
}

asio::awaitable<IoResult<void>> Console::close_output() {
  auto job = [fd = fds_.out] { return close_output_fd(fd); };
  auto op = blocking_call<IoResult<void>>(console_threads(), std::move(job));
  auto r = co_await std::move(op);
  co_return r;
}

}  // namespace velmor_tunnel::client

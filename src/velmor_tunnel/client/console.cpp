#include "velmor_tunnel/client/console.hpp"

#include <atomic>
#include <cerrno>
#include <mutex>
#include <span>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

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

// The console thread is still inside post() (waking the caller's thread) when the handler may
// already run; the handler, or its destruction at the context's shutdown, first waits for the
// console thread to leave post(), so the context cannot be destroyed under it.
struct PostFence {
  std::shared_ptr<std::mutex> mu;
  explicit PostFence(std::shared_ptr<std::mutex> m) : mu(std::move(m)) {}
  PostFence(PostFence&&) noexcept = default;
  PostFence& operator=(PostFence&&) = delete;
  ~PostFence() { pass(); }
  void pass() {
    if (auto m = std::move(mu)) std::lock_guard lock(*m);
  }
};

// Runs job() on a console thread and resumes the caller on its own executor with the result.
// With a wake, cancelling the caller fires it (the job then returns soon by itself). Hand-made
// because Asio offers no cancellable blocking call on a thread pool.
template <class R, class F>
asio::awaitable<R> on_console_thread(F job, std::shared_ptr<Console::Wake> wake) {
  auto initiate = [job = std::move(job), wake = std::move(wake)](auto handler) mutable {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (wake && slot.is_connected()) slot.assign([wake](asio::cancellation_type) { wake->fire(); });
    auto work = asio::make_work_guard(asio::get_associated_executor(handler));
    asio::post(console_threads(), [job = std::move(job), handler = std::move(handler), work = std::move(work)]() mutable {
      R result = job();
      auto mu = std::make_shared<std::mutex>();
      std::lock_guard posting(*mu);
      auto back = work.get_executor();  // released before the fence opens, as in the HTTP client
      asio::post(back, [handler = std::move(handler), result = std::move(result), work = std::move(work),
                        fence = PostFence(mu)]() mutable {
        fence.pass();
        asio::get_associated_cancellation_slot(handler).clear();
        std::move(handler)(std::move(result));
      });
    });
  };
  return asio::async_initiate<const asio::use_awaitable_t<>, void(R)>(std::move(initiate), asio::use_awaitable);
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
  auto op = on_console_thread<IoResult<std::size_t>>(std::move(job), wake_);
  auto r = co_await std::move(op);
  co_return r;
}

asio::awaitable<IoResult<void>> Console::write(std::shared_ptr<ConsoleBuffer> buf, std::size_t len) {
  auto job = [fd = fds_.out, buf = std::move(buf), len] {
    return write_output(fd, std::span<const std::byte>(buf->data(), len));
  };
  auto op = on_console_thread<IoResult<void>>(std::move(job), nullptr);
  auto r = co_await std::move(op);
  co_return r;
}

asio::awaitable<IoResult<void>> Console::close_output() {
  auto job = [fd = fds_.out] { return close_output_fd(fd); };
  auto op = on_console_thread<IoResult<void>>(std::move(job), nullptr);
  auto r = co_await std::move(op);
  co_return r;
}

}  // namespace velmor_tunnel::client

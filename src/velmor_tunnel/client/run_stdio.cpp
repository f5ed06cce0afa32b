#include "velmor_tunnel/client/run_stdio.hpp"

#include <array>
#include <cerrno>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <unistd.h>

#include "velmor_tunnel/client/relay_client.hpp"

namespace asio = boost::asio;

namespace velmor_tunnel::client {

namespace {

using Buffer = std::array<std::byte, STDIO_BUFFER_LEN>;
using Done = asio::experimental::concurrent_channel<void(boost::system::error_code, IoResult<void>)>;

// Console reads and writes block, so they run on threads of their own; one per direction.
asio::thread_pool& console_threads() {
  static auto* pool = new asio::thread_pool(2);  // lives as long as the process
  return *pool;
}

IoError errno_error(int err) { return IoError::from_system(boost::system::error_code(err, boost::system::system_category())); }

IoResult<std::size_t> read_stdin(std::shared_ptr<Buffer> buf) {
  while (true) {
    const ssize_t n = ::read(STDIN_FILENO, buf->data(), buf->size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return unexpected(errno_error(errno));
  }
}

IoResult<void> write_stdout(std::shared_ptr<Buffer> buf, std::size_t len) {
  std::size_t done = 0;
  while (done < len) {
    const ssize_t n = ::write(STDOUT_FILENO, buf->data() + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unexpected(errno_error(errno));
    if (n == 0) return unexpected(IoError::make(IoErrorKind::write_zero, "failed to write whole buffer"));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// The blocking calls run on a console thread; the caller resumes on its own executor.
asio::awaitable<IoResult<std::size_t>> read_stdin_on_console_thread(std::shared_ptr<Buffer> buf) {
  auto task = [buf]() -> asio::awaitable<IoResult<std::size_t>> { co_return read_stdin(buf); };
  co_return co_await asio::co_spawn(console_threads(), std::move(task), asio::use_awaitable);
}

asio::awaitable<IoResult<void>> write_stdout_on_console_thread(std::shared_ptr<Buffer> buf, std::size_t len) {
  auto task = [buf, len]() -> asio::awaitable<IoResult<void>> { co_return write_stdout(buf, len); };
  co_return co_await asio::co_spawn(console_threads(), std::move(task), asio::use_awaitable);
}

// Standard input to the stream; its end half-closes the stream toward the relay.
asio::awaitable<IoResult<void>> stdin_to_stream(std::shared_ptr<mux::MuxStream> stream) {
  auto buf = std::make_shared<Buffer>();
  while (true) {
    auto n = co_await read_stdin_on_console_thread(buf);
    if (!n) co_return unexpected(std::move(n).error());
    if (*n == 0) break;
    if (auto w = co_await write_all(*stream, std::span<const std::byte>(buf->data(), *n)); !w) co_return w;
    if (auto f = co_await stream->flush(); !f) co_return f;
  }
  if (auto f = co_await stream->flush(); !f) co_return f;
  co_return co_await stream->shutdown_write();
}

// The stream to standard output, which is written unbuffered, so its final flush is implied.
asio::awaitable<IoResult<void>> stream_to_stdout(std::shared_ptr<mux::MuxStream> stream) {
  while (true) {
    auto buf = std::make_shared<Buffer>();
    auto n = co_await stream->read_some(std::span<std::byte>(buf->data(), buf->size()));
    if (!n) co_return unexpected(std::move(n).error());
    if (*n == 0) co_return IoResult<void>{};
    const std::size_t len = *n;
    if (auto w = co_await write_stdout_on_console_thread(buf, len); !w) co_return w;
  }
}

// Runs one direction as its own task, so that the other direction's failure does not wait for
// a console read that cannot be interrupted.
void spawn_direction(asio::any_io_executor ex, std::shared_ptr<Done> done, asio::awaitable<IoResult<void>> dir) {
  asio::co_spawn(ex, std::move(dir), [done](std::exception_ptr e, IoResult<void> r) {
    if (e) r = unexpected(IoError::make(IoErrorKind::other, "console bridge failed"));
    done->try_send(boost::system::error_code{}, std::move(r));
  });
}

}  // namespace

asio::awaitable<TunnelResult<void>> run_stdio(std::string target_host, std::uint16_t target_port,
                                              proto::msg::Protocol protocol, std::string relay_url,
                                              std::string session_id, std::string token) {
  auto client = co_await connect_relay(std::move(relay_url), std::move(session_id), std::move(token),
                                       std::move(target_host), target_port, protocol);
  if (!client) co_return unexpected(std::move(client).error());
  auto opened = co_await open_remote_stream(*client);
  if (!opened) co_return unexpected(std::move(opened).error());
  auto stream = std::make_shared<mux::MuxStream>(std::move(*opened));

  auto ex = co_await asio::this_coro::executor;
  auto done = std::make_shared<Done>(ex, 2);
  spawn_direction(ex, done, stdin_to_stream(stream));
  spawn_direction(ex, done, stream_to_stdout(stream));
  for (int ended = 0; ended < 2; ++ended) {
    auto r = co_await done->async_receive(asio::use_awaitable);
    if (!r) co_return unexpected(TunnelError(std::move(r).error()));
  }
  co_return TunnelResult<void>{};
}

}  // namespace velmor_tunnel::client

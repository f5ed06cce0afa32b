#include "velmor_tunnel/client/run_stdio.hpp"

#include <exception>
#include <memory>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "velmor_tunnel/client/relay_client.hpp"
#include "velmor_tunnel/mux/yamux/error.hpp"

namespace asio = boost::asio;

namespace velmor_tunnel::client {

namespace {

// The bridge's three tasks; each reports its end once.
enum class Task { input, output, relay };
constexpr int TASK_COUNT = 3;

struct Ended {
  Task task;
  IoResult<void> result;
};
using Events = asio::experimental::channel<void(boost::system::error_code, Ended)>;

// Standard input to the stream; its end half-closes the stream toward the relay.
asio::awaitable<IoResult<void>> stdin_to_stream(std::shared_ptr<Console> console,
                                                std::shared_ptr<mux::MuxStream> stream) {
  auto buf = std::make_shared<ConsoleBuffer>();
  while (true) {
    auto n = co_await console->read(buf);
    if (!n) co_return unexpected(std::move(n).error());
    if (*n == 0) break;
    if (auto w = co_await write_all(*stream, std::span<const std::byte>(buf->data(), *n)); !w) co_return w;
    if (auto f = co_await stream->flush(); !f) co_return f;
  }
  if (auto f = co_await stream->flush(); !f) co_return f;
  co_return co_await stream->shutdown_write();
}

// The stream to standard output, which is written unbuffered, so its final flush is implied;
// the stream's end then closes standard output, so that its reader (ssh) sees the end too.
asio::awaitable<IoResult<void>> stream_to_stdout(std::shared_ptr<Console> console,
                                                 std::shared_ptr<mux::MuxStream> stream) {
  while (true) {
    auto buf = std::make_shared<ConsoleBuffer>();
    auto n = co_await stream->read_some(std::span<std::byte>(buf->data(), buf->size()));
    if (!n) co_return unexpected(std::move(n).error());
    if (*n == 0) break;
    const std::size_t len = *n;
    if (auto w = co_await console->write(buf, len); !w) co_return w;
  }
  co_return co_await console->close_output();
}

asio::awaitable<IoResult<void>> session_end(mux::MuxHandle mux) {
  co_await mux.closed();
  co_return IoResult<void>{};
}

// The session's cause as the stream reports it; a session whose end has not reached the stream
// yet ended cleanly.
IoError session_cause(const mux::MuxStream& stream) {
  if (auto e = stream.failure()) return *e;
  auto ec = mux::yamux::make_error_code(mux::yamux::Error::session_shutdown);
  return IoError::with_text(IoErrorKind::other, ec.message(), ec);
}

void spawn_task(asio::any_io_executor ex, std::shared_ptr<Events> events, Task task,
                asio::awaitable<IoResult<void>> body, asio::cancellation_slot slot) {
  asio::co_spawn(ex, std::move(body),
                 asio::bind_cancellation_slot(slot, [events, task](std::exception_ptr e, IoResult<void> r) {
                   if (e) r = unexpected(IoError::make(IoErrorKind::other, "console bridge failed"));
                   events->try_send(boost::system::error_code{}, Ended{task, std::move(r)});
                 }));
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
  auto bridge = bridge_console(std::move(*opened), client->mux);
  auto bridged = co_await std::move(bridge);
  co_return bridged;
}

asio::awaitable<TunnelResult<void>> bridge_console(mux::MuxStream stream, mux::MuxHandle mux, ConsoleFds fds) {
  auto console = Console::open(fds);
  if (!console) co_return unexpected(TunnelError(std::move(console).error()));
  auto shared = std::make_shared<mux::MuxStream>(std::move(stream));

  // Each task runs on its own, so that one ending does not wait for a console read; they all
  // run on this thread, which owns the stream.
  auto ex = co_await asio::this_coro::executor;
  auto events = std::make_shared<Events>(ex, TASK_COUNT);
  asio::cancellation_signal stop[TASK_COUNT];
  auto slot = [&stop](Task t) { return stop[static_cast<int>(t)].slot(); };
  spawn_task(ex, events, Task::input, stdin_to_stream(*console, shared), slot(Task::input));
  spawn_task(ex, events, Task::output, stream_to_stdout(*console, shared), slot(Task::output));
  spawn_task(ex, events, Task::relay, session_end(std::move(mux)), slot(Task::relay));

  bool ended[TASK_COUNT] = {false, false, false};
  auto has_ended = [&ended](Task t) { return ended[static_cast<int>(t)]; };
  int running = TASK_COUNT;
  TunnelResult<void> result;
  for (;;) {
    auto ev = co_await events->async_receive(asio::use_awaitable);
    ended[static_cast<int>(ev.task)] = true;
    --running;
    if (!ev.result) {
      result = unexpected(TunnelError(std::move(ev.result).error()));
      break;
    }
    if (has_ended(Task::input) && has_ended(Task::output)) break;
    // The relay connection is gone: standard output has had what the stream still held.
    if (has_ended(Task::relay) && has_ended(Task::output)) {
      result = unexpected(TunnelError(session_cause(*shared)));
      break;
    }
  }
  // The rest is cancelled and awaited: a pending console read returns at once, so no blocking
  // call is left behind (one that stayed would keep the process, or post to a dead context).
  for (int i = 0; i < TASK_COUNT; ++i) {
    if (!ended[i]) stop[i].emit(asio::cancellation_type::terminal);
  }
  for (; running > 0; --running) {
    auto ev = co_await events->async_receive(asio::use_awaitable);
    (void)ev;
  }
  co_return result;
}

}  // namespace velmor_tunnel::client

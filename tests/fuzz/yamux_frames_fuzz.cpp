// Arbitrary bytes as the peer's side of a yamux session: the session must end (at worst with
// an error) without crashing, hanging or growing without bound.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "input_stream.hpp"
#include "velmor_tunnel/mux/yamux/session.hpp"

namespace asio = boost::asio;
using namespace velmor_tunnel;
using namespace velmor_tunnel::mux::yamux;

namespace {

// Reads a stream to its end, answering once, as an application would.
asio::awaitable<void> use_stream(Stream s) {
  std::vector<std::byte> buf(4096);
  bool answered = false;
  for (;;) {
    auto n = co_await s.read_some(buf);
    if (!n || *n == 0) break;
    if (!answered) {
      answered = true;
      auto w = co_await s.write_some(std::span(buf).first(*n));
      if (!w) break;
    }
  }
  auto f = co_await s.shutdown_write();
  (void)f;
}

asio::awaitable<void> run(asio::any_io_executor ex, std::span<const std::uint8_t> in) {
  const Mode mode = (in[0] & 1) ? Mode::server : Mode::client;
  const std::size_t chunk = 1 + (in[0] >> 1) * 97;
  Config cfg;
  cfg.keep_alive = false;
  cfg.max_streams = 8;
  cfg.accept_backlog = 4;
  auto session = Session::create(ex, std::make_unique<fuzz::InputStream>(std::as_bytes(in.subspan(1)), chunk), mode, cfg);
  // Opens are served while next_event() is pending, so one of our own runs beside the loop.
  asio::co_spawn(ex, [ctl = session->control()]() -> asio::awaitable<void> {
    auto opened = co_await ctl.open_stream();
    if (opened) co_await use_stream(std::move(*opened));
  }, asio::detached);
  for (;;) {
    auto ev = co_await session->next_event();
    if (ev.kind != SessionEvent::Kind::inbound) break;
    asio::co_spawn(ex, use_stream(std::move(*ev.stream)), asio::detached);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  asio::io_context ctx;
  asio::co_spawn(ctx, run(ctx.get_executor(), {data, size}), asio::detached);
  ctx.run();  // returns once the session and every stream task have finished
  return 0;
}

// Dropping a stream after its own FIN: the peer may not have read our last bytes yet, so no RST
// goes out; the stream stays in the session's table until the peer ends it or the session ends.

#include <memory>
#include <string>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "support/co_require.hpp"
#include "support/run_async.hpp"
#include "velmor_tunnel/mux/yamux/detail/session_core.hpp"
#include "yamux_support.hpp"

namespace velmor_tunnel::mux::yamux {
namespace {

using namespace testing;
using velmor_tunnel::testing::run_async;

// Our server session against a hand-made peer; the test keeps the core to count its table.
struct Watched {
  std::shared_ptr<detail::SessionCore> core;
  std::unique_ptr<Driver> driver;
  std::unique_ptr<TcpByteStream> raw;

  asio::awaitable<void> send(const std::vector<std::byte>& f) {
    auto w = co_await write_all(*raw, f);
    CO_REQUIRE(w);
  }
  std::size_t table_size() const { return core->open_streams(); }
  // Data payloads of a stream up to its FIN; a reset on the way ends it too.
  asio::awaitable<std::string> data_until_fin(std::uint32_t id) {
    std::string got;
    for (;;) {
      auto h = co_await read_header(*raw);
      const bool data = h.type == static_cast<std::uint8_t>(FrameType::data);
      std::vector<std::byte> payload(data ? h.length : 0);
      if (!payload.empty()) {
        auto r = co_await read_exact(*raw, payload);
        CO_REQUIRE(r);
      }
      if (h.stream_id != id) continue;
      got.append(reinterpret_cast<const char*>(payload.data()), payload.size());
      if (h.has(flags::RST)) co_return got + " (reset)";
      if (h.has(flags::FIN)) co_return got;
    }
  }
};

asio::awaitable<Watched> watched_session() {
  auto ex = co_await asio::this_coro::executor;
  auto [ours, raw] = co_await tcp_pair();
  Config cfg;
  cfg.keep_alive = false;
  auto core = std::make_shared<detail::SessionCore>(ex, std::move(ours), Mode::server, cfg);
  asio::post(ex, [core] { core->start(); });
  auto driver = std::make_unique<Driver>(ex, std::make_unique<Session>(core));
  co_return Watched{std::move(core), std::move(driver), std::move(raw)};
}

enum class PeerEnd { fin, rst, session_end };

TEST(YamuxStreamDrop, DropAfterOwnFinSendsNoResetAndTheStreamWaitsForThePeer) {
  struct Case {
    const char* name;
    PeerEnd end;
  };
  const Case cases[] = {
      {"peer FIN", PeerEnd::fin}, {"peer RST", PeerEnd::rst}, {"session end", PeerEnd::session_end}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_async([&]() -> asio::awaitable<void> {
      auto w = co_await watched_session();
      co_await w.send(frame(FrameType::data, flags::SYN, 1, 4, bytes("open")));
      {
        auto s = co_await w.driver->accept();
        CO_REQUIRE(s);
        std::byte open[4];
        auto r = co_await read_exact(*s, open);
        CO_REQUIRE(r);
        auto wr = co_await write_all(*s, bytes("last words"));
        CO_REQUIRE(wr);
        auto fin = co_await s->shutdown_write();
        CO_REQUIRE(fin);
      }  // dropped here
      const auto last = co_await w.data_until_fin(1);
      EXPECT_EQ(last, "last words");

      // The peer goes on writing: the bytes are thrown away and their window given back (with
      // the 4 bytes read before), and that window update is the next frame, not a reset.
      co_await w.send(data_frame(0, 1, 200000));
      const auto next = co_await read_header(*w.raw);
      EXPECT_EQ(next, Header::make(FrameType::window_update, 0, 1, 200004));
      const auto open_before = w.table_size();
      EXPECT_EQ(open_before, 1u);

      switch (c.end) {
        case PeerEnd::fin:
          co_await w.send(frame(FrameType::window_update, flags::FIN, 1, 0));
          break;
        case PeerEnd::rst:
          co_await w.send(frame(FrameType::window_update, flags::RST, 1, 0));
          break;
        case PeerEnd::session_end:
          co_await w.send(frame(FrameType::go_away, 0, 0, 0));
          break;
      }
      if (c.end == PeerEnd::session_end) {
        const auto ev = co_await w.driver->finished();
        EXPECT_EQ(ev.kind, SessionEvent::Kind::end);
      } else {
        // The ping's answer shows that the frame before it has been read.
        co_await w.send(frame(FrameType::ping, flags::SYN, 0, 9));
        const auto pong = co_await read_header(*w.raw);
        EXPECT_EQ(pong, Header::make(FrameType::ping, flags::ACK, 0, 9));
      }
      const auto open_after = w.table_size();
      EXPECT_EQ(open_after, 0u);
      co_await w.driver->stop();
    });
  }
}

}  // namespace
}  // namespace velmor_tunnel::mux::yamux

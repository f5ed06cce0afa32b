// Our client session against the reference implementation (Go, hashicorp/yamux).

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "go_peer.hpp"
#include "support/co_require.hpp"
#include "support/run_async.hpp"
#include "velmor_tunnel/mux/yamux/error.hpp"
#include "yamux_support.hpp"

namespace velmor_tunnel::mux::yamux {
namespace {

using namespace testing;
using namespace asio::experimental::awaitable_operators;
using velmor_tunnel::testing::run_async;

// Every test in this fixture is skipped when program() is empty, so builds without the Go peer
// still pass.
class GoInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (GoPeer::program().empty()) GTEST_SKIP() << "the Go yamux peer was not built";
  }
};

// Keep-alive is off so that no pings mix into the traffic; KeepAlive turns it back on.
Config quiet() {
  Config c;
  c.keep_alive = false;
  return c;
}

asio::awaitable<std::unique_ptr<Driver>> connect(const GoPeer& peer, Config cfg = quiet()) {
  auto ex = co_await asio::this_coro::executor;
  auto t = co_await tcp_connect(peer.port());
  co_return std::make_unique<Driver>(ex, Session::create(ex, std::move(t), Mode::client, cfg));
}

// The command text written first tells the peer what to do on this stream. A failed open is
// reported with its error before CO_REQUIRE stops the coroutine.
asio::awaitable<Stream> open(Driver& d, std::string_view command) {
  auto s = co_await d.control().open_stream();
  if (!s) ADD_FAILURE() << s.error().display();
  CO_REQUIRE(s);
  auto w = co_await write_all(*s, bytes(command));
  CO_REQUIRE(w);
  co_return std::move(*s);
}

std::string text(const std::vector<std::byte>& b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

asio::awaitable<std::string> read_text(ByteStream& s) {
  auto all = co_await read_to_end(s);
  co_return text(all);
}

// This is FNV-1a: each byte is XORed into the hash, and the result is multiplied by the 64-bit FNV
// prime. Both sides hash in stream order, so equal hashes show that the echoed bytes came back
// whole and in order.
std::uint64_t fnv(std::uint64_t h, std::span<const std::byte> data) {
  for (auto b : data) h = (h ^ static_cast<std::uint8_t>(b)) * 0x100000001b3ull;
  return h;
}
constexpr std::uint64_t fnv_start = 0xcbf29ce484222325ull;

TEST_F(GoInterop, StreamIdsAndEcho) {
  GoPeer peer("echo");
  run_async([&]() -> asio::awaitable<void> {
    auto d = co_await connect(peer);
    // Client streams take odd ids counting up from 1, in the order they are opened.
    for (std::uint32_t want : {1u, 3u, 5u, 7u}) {
      auto s = co_await open(*d, "e");
      EXPECT_EQ(s.id(), want);
      auto w = co_await write_all(s, bytes("echo " + std::to_string(want)));
      CO_REQUIRE(w);
      auto f = co_await s.shutdown_write();
      CO_REQUIRE(f);
      auto back = co_await read_text(s);
      EXPECT_EQ(back, "echo " + std::to_string(want));
    }
    co_await d->stop();
  });
}

// 64 MiB out and back through one stream, checked on the fly.
TEST_F(GoInterop, LargeTransferBothWaysThroughOneStream) {
  GoPeer peer("echo");
  run_async([&]() -> asio::awaitable<void> {
    auto d = co_await connect(peer);
    auto s = co_await open(*d, "e");
    // 64 MiB is sent as 64 writes of the same 1 MiB block. The reader's 100000-byte buffer never
    // lines up with those blocks, so reads cut the data at places other than where the writes did.
    constexpr std::size_t total = 64 << 20;
    const auto block = pattern(1 << 20, 11);
    std::uint64_t sent_hash = fnv_start;
    std::uint64_t got_hash = fnv_start;
    std::size_t got = 0;
    auto writer = [&]() -> asio::awaitable<void> {
      for (std::size_t off = 0; off < total; off += block.size()) {
        sent_hash = fnv(sent_hash, block);
        auto w = co_await write_all(s, block);
        CO_REQUIRE(w);
      }
      auto f = co_await s.shutdown_write();
      CO_REQUIRE(f);
    };
    auto reader = [&]() -> asio::awaitable<void> {
      std::vector<std::byte> buf(100000);
      for (;;) {
        auto n = co_await s.read_some(buf);
        CO_REQUIRE(n);
        if (*n == 0) break;
        got_hash = fnv(got_hash, std::span(buf).first(*n));
        got += *n;
      }
    };
    // Writer and reader run at the same time. If everything were written before any reading, the
    // echoed data would fill our receive window, the peer would stop reading, and the writer would
    // wait forever.
    co_await (writer() && reader());
    EXPECT_EQ(got, total);
    EXPECT_EQ(got_hash, sent_hash);
    co_await d->stop();
  });
}

TEST_F(GoInterop, TwoHundredConcurrentStreams) {
  GoPeer peer("echo");
  run_async([&]() -> asio::awaitable<void> {
    auto d = co_await connect(peer);
    auto ex = co_await asio::this_coro::executor;
    std::atomic<int> ok{0};
    // Each stream gets its own length (50000 + i) and pattern, so a reply delivered to the wrong
    // stream fails the comparison.
    auto one = [&](std::uint32_t i) -> asio::awaitable<void> {
      auto s = co_await open(*d, "e");
      auto data = pattern(50000 + i, i);
      auto w = co_await write_all(s, data);
      CO_REQUIRE(w);
      auto f = co_await s.shutdown_write();
      CO_REQUIRE(f);
      auto back = co_await read_to_end(s);
      if (back == data) ++ok;
    };
    using Op = decltype(asio::co_spawn(ex, one(0), asio::deferred));
    std::vector<Op> ops;
    // All 200 operations are deferred and started together by the parallel group, so the streams
    // overlap on the one session.
    for (std::uint32_t i = 0; i < 200; ++i) ops.push_back(asio::co_spawn(ex, one(i), asio::deferred));
    co_await asio::experimental::make_parallel_group(std::move(ops))
        .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    EXPECT_EQ(ok.load(), 200);
    co_await d->stop();
  });
}

// The peer writes after our FIN (the other direction is tested in-process only: the reference
// peer ends its own reads once it has closed its side).
TEST_F(GoInterop, PeerWritesAfterOurHalfClose) {
  GoPeer peer("echo");
  run_async([&]() -> asio::awaitable<void> {
    auto d = co_await connect(peer);
    auto s = co_await open(*d, "h");
    auto w = co_await write_all(s, pattern(1000, 1));
    CO_REQUIRE(w);
    auto f = co_await s.shutdown_write();
    CO_REQUIRE(f);
    EXPECT_EQ(co_await read_text(s), "after your FIN: 1000");
    co_await d->stop();
  });
}

TEST_F(GoInterop, PeerOpensStreamsTowardUs) {
  GoPeer peer("echo");
  run_async([&]() -> asio::awaitable<void> {
    auto d = co_await connect(peer);
    // "o" followed by the byte 3 asks the peer to open three streams toward us. Their ids are even
    // (2, 4, 6) because the peer is the server.
    auto s = co_await open(*d, "o\x03");
    for (std::uint32_t id : {2u, 4u, 6u}) {
      auto in = co_await d->accept();
      CO_REQUIRE(in);
      EXPECT_EQ(in->id(), id);
      EXPECT_EQ(co_await read_text(*in), "go stream " + std::to_string(id));
    }
    EXPECT_EQ(co_await read_text(s), "opened 3");
    co_await d->stop();
  });
}

TEST_F(GoInterop, PeerResetFailsOurStream) {
  GoPeer peer("refuse");  // a backlog of one that is never taken
  run_async([&]() -> asio::awaitable<void> {
    auto d = co_await connect(peer);
    auto first = co_await open(*d, "x");
    auto second = co_await open(*d, "x");
    std::byte buf[8];
    // The peer refuses the second stream with a reset. The read reports this as connection_reset,
    // not as end of stream.
    auto r = co_await second.read_some(buf);
    CO_REQUIRE(!r);
    EXPECT_EQ(r.error().kind(), IoErrorKind::connection_reset);
    co_await d->stop();
  });
}

TEST_F(GoInterop, PeerGoAwayEndsTheSession) {
  GoPeer peer("echo");
  run_async([&]() -> asio::awaitable<void> {
    auto d = co_await connect(peer);
    auto s = co_await open(*d, "g");
    // After the "g" command the peer ends the session with GoAway. It ends as kind end, not error,
    // and later opens fail with the shutdown error.
    auto ev = co_await d->finished();
    EXPECT_EQ(ev.kind, SessionEvent::Kind::end);
    auto r = co_await d->control().open_stream();
    CO_REQUIRE(!r);
    EXPECT_EQ(r.error().display(), "Session shutdown");
    co_await d->stop();
  });
}

TEST_F(GoInterop, OurShutdownReachesThePeer) {
  GoPeer peer("echo");
  run_async([&]() -> asio::awaitable<void> {
    auto cfg = quiet();
    // The long wait lets the timing check below tell an end caused by the peer's GoAway answer
    // apart from one caused by this wait running out.
    cfg.go_away_wait = 5s;
    auto d = co_await connect(peer, cfg);
    auto s = co_await d->control().open_stream();
    CO_REQUIRE(s);
    // Shutdown discards frames not yet sent, the SYN among them: establish the stream first.
    auto dot = co_await write_all(*s, bytes("."));
    CO_REQUIRE(dot);
    std::byte back[1];
    auto echoed = co_await read_exact(*s, back);
    CO_REQUIRE(echoed);
    auto started = std::chrono::steady_clock::now();
    co_await d->control().shutdown();
    // Frames after the GoAway still flow on open streams: ask the peer what it saw.
    auto w = co_await write_all(*s, bytes("W"));
    CO_REQUIRE(w);
    EXPECT_EQ(co_await read_text(*s), "goaway seen");
    auto ev = co_await d->finished();
    EXPECT_EQ(ev.kind, SessionEvent::Kind::end);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);  // the peer's GoAway, not the wait
    co_await d->stop();
  });
}

TEST_F(GoInterop, KeepAlive) {
  run_async([&]() -> asio::awaitable<void> {
    auto cfg = quiet();
    cfg.keep_alive = true;
    cfg.keep_alive_interval = 20ms;
    cfg.ping_answer_limit = 200ms;
    {
      GoPeer peer("echo");  // answers every ping
      auto d = co_await connect(peer, cfg);
      // 600 ms is about 30 ping intervals of 20 ms. Every ping is answered within the 200 ms
      // limit, so the session is still open here.
      co_await sleep(600ms);
      auto s = co_await open(*d, "e");
      auto f = co_await s.shutdown_write();
      CO_REQUIRE(f);
      EXPECT_EQ(co_await read_text(s), "");
      co_await d->stop();
    }
    {
      GoPeer peer("relay");  // drops our pings
      cfg.keep_alive_interval = 50ms;
      cfg.ping_answer_limit = 100ms;
      auto d = co_await connect(peer, cfg);
      auto ev = co_await d->finished();
      EXPECT_EQ(ev.kind, SessionEvent::Kind::error);
      // With its pings dropped, the session ends as an error carrying keepalive_timeout.
      EXPECT_EQ(ev.error.code(), make_error_code(Error::keepalive_timeout));
      EXPECT_EQ(ev.error.display(), "keepalive timeout");
      co_await d->stop();
    }
  });
}

}  // namespace
}  // namespace velmor_tunnel::mux::yamux

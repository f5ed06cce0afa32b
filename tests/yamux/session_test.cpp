// Our client session against our server session (or a hand-made peer) over loopback TCP.

#include <memory>
#include <string>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "support/co_require.hpp"
#include "support/run_async.hpp"
#include "velmor_tunnel/core/cancellation_token.hpp"
#include "velmor_tunnel/mux/yamux/error.hpp"
#include "yamux_support.hpp"

namespace velmor_tunnel::mux::yamux {
namespace {

using namespace testing;
using namespace asio::experimental::awaitable_operators;
using velmor_tunnel::testing::run_async;

// Keep-alive is off, so raw-TCP tests see no pings unless they turn it on. The 2 s GoAway wait
// bounds how long any shutdown can take.
Config fast() {
  Config c;
  c.keep_alive = false;
  c.go_away_wait = 2s;
  return c;
}

// These helpers stop the test coroutine through CO_REQUIRE when an open or accept fails, so later
// steps never run on a missing stream.
asio::awaitable<Stream> open(Control c) {
  auto s = co_await c.open_stream();
  if (!s) ADD_FAILURE() << "open_stream: " << s.error().display();
  CO_REQUIRE(s);
  co_return std::move(*s);
}

asio::awaitable<Stream> accept(Driver& d) {
  auto s = co_await d.accept();
  CO_REQUIRE(s);
  co_return std::move(*s);
}

// With fin true, shutdown_write sends FIN after the data, which the peer's read_to_end needs
// before it can finish. With fin false, the stream stays open for further writes.
asio::awaitable<void> send(ByteStream& s, std::span<const std::byte> data, bool fin = true) {
  auto r = co_await write_all(s, data);
  CO_REQUIRE(r);
  if (fin) CO_REQUIRE(co_await s.shutdown_write());
}

// Copies until end of stream or a read error, then half-closes. A failed write returns without
// sending FIN.
asio::awaitable<void> echo(Stream s) {
  std::vector<std::byte> buf(32768);
  for (;;) {
    auto n = co_await s.read_some(buf);
    if (!n || *n == 0) break;
    if (!co_await write_all(s, std::span(buf).first(*n))) co_return;
  }
  (void)co_await s.shutdown_write();
}

std::string text(const std::vector<std::byte>& b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

TEST(YamuxSession, StreamIdsCountFromEachSideAndCarryDataBothWays) {
  run_async([]() -> asio::awaitable<void> {
    auto p = co_await make_pair(fast(), fast());
    std::vector<Stream> out;
    for (int i = 0; i < 4; ++i) out.push_back(co_await open(p.client->control()));
    for (int i = 0; i < 4; ++i) {
      // For i = 0..3 the client's ids are 1, 3, 5, 7.
      EXPECT_EQ(out[i].id(), 1u + 2 * i);
      co_await send(out[i], bytes("hello " + std::to_string(i)));
    }
    for (int i = 0; i < 4; ++i) {
      // The server accepts in SYN order, so the i-th accept gets id 1 + 2i.
      auto in = co_await accept(*p.server);
      EXPECT_EQ(in.id(), 1u + 2 * i);
      EXPECT_EQ(text(co_await read_to_end(in)), "hello " + std::to_string(i));
      co_await send(in, bytes("reply " + std::to_string(i)));
    }
    for (int i = 0; i < 4; ++i) EXPECT_EQ(text(co_await read_to_end(out[i])), "reply " + std::to_string(i));

    // Streams the server opens get even ids from 2 upward.
    auto s2 = co_await open(p.server->control());
    auto s4 = co_await open(p.server->control());
    EXPECT_EQ(s2.id(), 2u);
    EXPECT_EQ(s4.id(), 4u);
    co_await send(s4, bytes("from server"));
    auto a2 = co_await accept(*p.client);
    // a4 comes only after a2. Accepts follow the peer's opening order, even though only s4 carries
    // data.
    auto a4 = co_await accept(*p.client);
    EXPECT_EQ(a2.id(), 2u);
    EXPECT_EQ(text(co_await read_to_end(a4)), "from server");
    co_await p.stop();
  });
}

// Much more than the window through one stream, both ways at once: window updates and the
// writers' waits at zero window keep the data whole and in order.
TEST(YamuxSession, LargeTransferBothWaysKeepsEveryByte) {
  run_async([]() -> asio::awaitable<void> {
    auto p = co_await make_pair(fast(), fast());
    // 8 MiB is 32 times the 262144-byte window seen in WriterWaitsAtZeroWindowUntilThePeerReads,
    // so each direction needs many window updates.
    const auto data = pattern(8 << 20, 7);
    auto s = co_await open(p.client->control());
    auto ex = co_await asio::this_coro::executor;
    // The echo runs detached and ends once the client's FIN reaches it.
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> { co_await echo(co_await accept(*p.server)); },
                   asio::detached);
    auto [got] = std::tuple{std::vector<std::byte>{}};
    // Sending and reading run at the same time. Writing all 8 MiB first would stall once the
    // echo's writes filled the client's receive window.
    co_await (send(s, data) && [&]() -> asio::awaitable<void> { got = co_await read_to_end(s); }());
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
    co_await p.stop();
  });
}

TEST(YamuxSession, HalfCloseInEitherDirectionLetsTheOtherGoOn) {
  run_async([]() -> asio::awaitable<void> {
    auto p = co_await make_pair(fast(), fast());
    // The client closes first and then reads what the server writes after that.
    auto c1 = co_await open(p.client->control());
    co_await send(c1, bytes("question"));
    auto s1 = co_await accept(*p.server);
    EXPECT_EQ(text(co_await read_to_end(s1)), "question");
    co_await send(s1, bytes("answer after your FIN"));
    EXPECT_EQ(text(co_await read_to_end(c1)), "answer after your FIN");
    // The server closes first; the client goes on writing.
    auto c3 = co_await open(p.client->control());
    // No FIN here: the server closes first, and the client keeps writing afterward.
    co_await send(c3, bytes("x"), false);
    auto s3 = co_await accept(*p.server);
    co_await send(s3, bytes("bye"));
    EXPECT_EQ(text(co_await read_to_end(c3)), "bye");
    co_await send(c3, bytes("still writing"));
    // The server reads its side as one byte stream: the early "x" followed by "still writing".
    EXPECT_EQ(text(co_await read_to_end(s3)), "xstill writing");
    co_await p.stop();
  });
}

TEST(YamuxSession, ResetAndDroppedStreamsFailThePeersOperations) {
  run_async([]() -> asio::awaitable<void> {
    auto p = co_await make_pair(fast(), fast());
    std::byte buf[16];
    auto c1 = co_await open(p.client->control());
    co_await send(c1, bytes("a"), false);
    auto s1 = co_await accept(*p.server);
    // reset() sends RST. The client's read then fails with connection_reset and its write fails
    // too.
    s1.reset();
    auto r = co_await c1.read_some(buf);
    CO_REQUIRE(!r);
    EXPECT_EQ(r.error().kind(), IoErrorKind::connection_reset);
    EXPECT_EQ(r.error().display(), "stream reset");
    EXPECT_FALSE(co_await c1.write_some(bytes("b")));
    auto own = co_await s1.read_some(buf);  // after our own reset: what arrived, then failure
    CO_REQUIRE(own);
    // The "a" that arrived before our own reset is still returned first; only the next read fails.
    EXPECT_EQ(*own, 1u);
    own = co_await s1.read_some(buf);
    EXPECT_FALSE(own);

    auto c3 = co_await open(p.client->control());
    co_await send(c3, bytes("a"), false);
    {
      // Destroying an accepted Stream without closing it resets it too, and the client sees
      // connection_reset.
      auto dropped = co_await accept(*p.server);
    }
    auto r3 = co_await c3.read_some(buf);
    CO_REQUIRE(!r3);
    EXPECT_EQ(r3.error().kind(), IoErrorKind::connection_reset);
    co_await p.stop();
  });
}

// A writer waits while the peer's window is used up and goes on once the peer reads.
TEST(YamuxSession, WriterWaitsAtZeroWindowUntilThePeerReads) {
  run_async([]() -> asio::awaitable<void> {
    auto p = co_await make_pair(fast(), fast());
    const auto data = pattern(300000, 3);
    auto c = co_await open(p.client->control());
    // One write_some takes at most the peer's free window: 262144 of the 300000 bytes, which
    // leaves 37856.
    auto first = co_await c.write_some(data);
    CO_REQUIRE(first);
    EXPECT_EQ(*first, 262144u);
    auto rest = std::span(data).subspan(*first);
    // Nobody reads yet, so the window stays at zero and the write of the remaining 37856 bytes is
    // still waiting after 200 ms. When time runs out, within gives no value.
    auto blocked = co_await within(200ms, c.write_some(rest));
    EXPECT_FALSE(blocked.has_value());
    auto s = co_await accept(*p.server);
    std::vector<std::byte> got;
    // Sending the whole rest again yields an exact copy of data, which shows that the write cut
    // off by within took no bytes.
    co_await (send(c, rest) && [&]() -> asio::awaitable<void> { got = co_await read_to_end(s); }());
    EXPECT_TRUE(got == data);
    co_await p.stop();
  });
}

// A read that loses a race takes no data with it.
TEST(YamuxSession, CancelledReadLosesNoData) {
  run_async([]() -> asio::awaitable<void> {
    auto p = co_await make_pair(fast(), fast());
    auto c = co_await open(p.client->control());
    co_await send(c, bytes("hi"), false);
    auto s = co_await accept(*p.server);
    std::byte buf[64];
    // Each of the three reads times out with nothing to read. The later "kept" must still arrive
    // whole, so the stream is unharmed.
    for (int i = 0; i < 3; ++i) EXPECT_FALSE((co_await within(20ms, c.read_some(buf))).has_value());
    co_await send(s, bytes("kept"));
    EXPECT_EQ(text(co_await read_to_end(c)), "kept");
    co_await p.stop();
  });
}

// One read cancelled by its caller the moment it has been started, while another stream keeps
// the session busy: it ends aborted, whether it was waiting or had not looked at the stream yet,
// and the stream stays usable.
struct CancelledRead {
  // Cancels this round's read.
  asio::cancellation_signal signal;
  // Set by the spawn's completion handler, so the test can wait for the coroutine to finish
  // however it ended.
  CancellationToken ended;
  // The read's count, its error display, or the message of the exception thrown.
  std::string outcome;
};

// A coroutine cancelled before it reaches read_some ends with a thrown system_error rather than an
// error result, so both paths are recorded.
asio::awaitable<void> read_once(Stream& s, std::shared_ptr<CancelledRead> round) {
  std::byte buf[16];
  try {
    auto r = co_await s.read_some(buf);
    round->outcome = r ? "read " + std::to_string(*r) : r.error().display();
  } catch (const boost::system::system_error& e) {
    round->outcome = e.code().message();
  }
}

asio::awaitable<bool> ended(std::shared_ptr<CancelledRead> round) {
  co_await round->ended.wait();
  co_return true;
}

// Writes (or reads) until the session goes away.
asio::awaitable<void> pump_out(Stream s) {
  auto data = pattern(65536, 7);
  while (co_await write_all(s, data)) {
  }
}

// Stops at end of stream or at the first error.
asio::awaitable<void> pump_in(Stream s) {
  std::vector<std::byte> buf(65536);
  for (;;) {
    auto n = co_await s.read_some(buf);
    if (!n || *n == 0) break;
  }
}

TEST(YamuxSession, ReadCancelledAsItStartsEnds) {
  run_async(
      []() -> asio::awaitable<void> {
        auto p = co_await make_pair(fast(), fast());
        auto busy = co_await open(p.client->control());
        auto c = co_await open(p.client->control());
        auto busy_in = co_await accept(*p.server);
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(ex, pump_out(std::move(busy)), asio::detached);
        asio::co_spawn(ex, pump_in(std::move(busy_in)), asio::detached);
        // The two accepted outcomes: the aborted IoError from the read itself, and the message of
        // the operation_aborted error_code carried by the exception.
        const std::string aborted = IoError::from_system(asio::error::operation_aborted).display();
        const std::string thrown = asio::error::make_error_code(asio::error::operation_aborted).message();
        for (int i = 0; i < 2000; ++i) {
          auto round = std::make_shared<CancelledRead>();
          // The completion handler cancels ended on every way the coroutine can finish, including
          // by exception.
          asio::co_spawn(ex, read_once(c, round),
                         asio::bind_cancellation_slot(round->signal.slot(),
                                                      [round](std::exception_ptr) { round->ended.cancel(); }));
          // Posting the cancellation lets it land before, during or after the read's start.
          // Running 2000 rounds covers those orders.
          asio::post(ex, [round] { round->signal.emit(asio::cancellation_type::terminal); });
          // The 5 s bound catches a read that ignored its cancellation, because ended would then
          // never be set.
          auto finished = co_await within(5s, ended(round));
          CO_REQUIRE(finished.has_value());
          // Aborted either by the read itself or before it started (Asio's throw_if_cancelled).
          EXPECT_TRUE(round->outcome == aborted || round->outcome == thrown) << round->outcome;
        }
        // The stream is still whole after its cancelled reads.
        auto s = co_await accept(*p.server);
        co_await send(s, bytes("after"));
        EXPECT_EQ(text(co_await read_to_end(c)), "after");
        co_await p.stop();
      });
}

// Frames that arrive in one read of the byte stream reach a waiting stream read together: the
// reader takes all of them before the read goes on, so a copy loop gets the whole burst at once.
TEST(YamuxSession, FramesOfOneReadReachAWaitingReadTogether) {
  run_async([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // a is the session's end of the TCP pair; raw is the test's end, which writes hand-made
    // frames.
    auto [a, raw] = co_await tcp_pair();
    Driver server(ex, Session::create(ex, std::move(a), Mode::server, fast()));
    // A window_update with SYN on id 1 opens a stream from the peer without data.
    CO_REQUIRE(co_await write_all(*raw, frame(FrameType::window_update, flags::SYN, 1, 0)));
    auto s = co_await accept(server);
    std::vector<std::byte> burst;
    for (int i = 0; i < 3; ++i) {
      // Three 1000-byte data frames on stream 1, joined into one buffer and written in one call.
      auto f = data_frame(0, 1, 1000);
      burst.insert(burst.end(), f.begin(), f.end());
    }
    std::vector<std::byte> buf(8192);
    // The read starts before the data arrives, and its 8192-byte buffer can hold all 3000 bytes.
    auto reading = s.read_some(buf);
    auto writing = [&]() -> asio::awaitable<void> {
      co_await sleep(20ms);  // the read waits first
      CO_REQUIRE(co_await write_all(*raw, burst));
    };
    auto both = std::move(reading) && writing();
    auto n = co_await std::move(both);
    CO_REQUIRE(n);
    // 3 frames × 1000 bytes.
    EXPECT_EQ(*n, 3000u);
    co_await server.stop();
  });
}

TEST(YamuxSession, BufferedDataIsReadBeforeTheEnd) {
  run_async([]() -> asio::awaitable<void> {
    auto p = co_await make_pair(fast(), fast());
    auto c = co_await open(p.client->control());
    co_await send(c, bytes("x"), false);
    auto s = co_await accept(*p.server);
    co_await send(s, bytes("tail"), false);
    // Gives "tail" time to reach the client before the server goes away.
    co_await sleep(50ms);
    co_await p.server->stop();  // the client's byte stream ends: its session ends
    auto ev = co_await p.client->finished();
    EXPECT_EQ(ev.kind, SessionEvent::Kind::end);
    std::byte buf[64];
    // Data buffered before the session ended is still returned. Only after it has been drained
    // does the stream report Session shutdown.
    auto r = co_await c.read_some(buf);
    CO_REQUIRE(r);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *r), "tail");
    auto after = co_await c.read_some(buf);
    CO_REQUIRE(!after);
    EXPECT_EQ(after.error().display(), "Session shutdown");
    EXPECT_FALSE(co_await c.write_some(bytes("late")));
    co_await p.client->stop();
  });
}

TEST(YamuxSession, DestroyingTheSessionFailsPendingStreamOperations) {
  run_async([]() -> asio::awaitable<void> {
    auto p = co_await make_pair(fast(), fast());
    auto c = co_await open(p.client->control());
    const auto data = pattern(400000, 1);
    // 400000 bytes exceed the 262144-byte window, so w is 262144 and the second write below must
    // wait for window.
    auto w = co_await c.write_some(data);
    CO_REQUIRE(w);
    auto s = co_await accept(*p.server);
    std::byte buf[64];
    IoResult<std::size_t> pending_read = std::size_t{0};
    IoResult<std::size_t> pending_write = std::size_t{0};
    // A read with nothing to read and a write at zero window are both pending when stop runs 50 ms
    // later; both must fail.
    co_await ([&]() -> asio::awaitable<void> { pending_read = co_await c.read_some(buf); }() &&
              [&]() -> asio::awaitable<void> {
                pending_write = co_await c.write_some(std::span(data).subspan(*w));
              }() &&
              [&]() -> asio::awaitable<void> {
                co_await sleep(50ms);
                co_await p.client->stop();
              }());
    CO_REQUIRE(!pending_read);
    CO_REQUIRE(!pending_write);
    EXPECT_EQ(pending_read.error().display(), "Session shutdown");
    EXPECT_FALSE(co_await c.read_some(buf));
    // The server sees the client's TCP end as a normal end, not an error.
    EXPECT_EQ((co_await p.server->finished()).kind, SessionEvent::Kind::end);
    co_await p.server->stop();
  });
}

TEST(YamuxSession, ShutdownSendsGoAwayAndThePeerAnswers) {
  run_async([]() -> asio::awaitable<void> {
    // Runs once with each side shutting down, so client and server both go through the GoAway
    // exchange.
    for (bool client_closes : {true, false}) {
      auto p = co_await make_pair(fast(), fast());
      auto& closer = client_closes ? *p.client : *p.server;
      auto& other = client_closes ? *p.server : *p.client;
      co_await closer.control().shutdown();
      EXPECT_EQ((co_await other.finished()).kind, SessionEvent::Kind::end);
      EXPECT_EQ((co_await closer.finished()).kind, SessionEvent::Kind::end);
      auto r = co_await other.control().open_stream();
      CO_REQUIRE(!r);
      EXPECT_EQ(r.error().display(), "Session shutdown");
      EXPECT_TRUE(closer.control().is_closed());
      co_await closer.control().shutdown();  // on an ended session: at once
      co_await p.stop();
    }
  });
}

// Our GoAway without an answer: the session ends after the wait; meanwhile the peer's new
// streams are refused.
TEST(YamuxSession, GoAwayWaitEndsTheSessionWhenThePeerStaysSilent) {
  run_async([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [a, raw] = co_await tcp_pair();
    auto cfg = fast();
    // The raw peer never answers the GoAway, so the session should end only once these 100 ms have
    // passed.
    cfg.go_away_wait = 100ms;
    Driver d(ex, Session::create(ex, std::move(a), Mode::client, cfg));
    auto started = std::chrono::steady_clock::now();
    co_await d.control().shutdown();
    auto g = co_await read_until(*raw, FrameType::go_away);
    // Our GoAway carries length 0 for a normal end; the BadInput cases expect 1 for a protocol
    // error.
    EXPECT_EQ(g.length, 0u);
    // A SYN from the peer after our GoAway, on id 2 (the server's parity), is refused with RST.
    CO_REQUIRE(co_await write_all(*raw, frame(FrameType::window_update, flags::SYN, 2, 0)));
    auto h = co_await read_header(*raw);
    EXPECT_EQ(h, Header::make(FrameType::window_update, flags::RST, 2, 0));
    EXPECT_EQ((co_await d.finished()).kind, SessionEvent::Kind::end);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 100ms);
    co_await d.stop();
  });
}

// The peer's GoAway is answered at once with ours, and the session ends.
TEST(YamuxSession, PeerGoAwayIsAnsweredAndEndsTheSession) {
  run_async([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [a, raw] = co_await tcp_pair();
    Driver d(ex, Session::create(ex, std::move(a), Mode::client, fast()));
    // The peer's GoAway with length 0 is answered with the same frame, and the session ends as
    // kind end.
    CO_REQUIRE(co_await write_all(*raw, frame(FrameType::go_away, 0, 0, 0)));
    auto g = co_await read_header(*raw);
    EXPECT_EQ(g, Header::make(FrameType::go_away, 0, 0, 0));
    EXPECT_EQ((co_await d.finished()).kind, SessionEvent::Kind::end);
    auto r = co_await d.control().open_stream();
    CO_REQUIRE(!r);
    EXPECT_EQ(r.error().display(), "Session shutdown");
    co_await d.stop();
  });
}

TEST(YamuxSession, StreamCountLimitsOnlyThePeersOpens) {
  run_async([]() -> asio::awaitable<void> {
    auto scfg = fast();
    // The server's limit of 3 counts open streams in both directions: s2 and s4 plus c1 make
    // three.
    scfg.max_streams = 3;
    auto p = co_await make_pair(fast(), scfg);
    auto s2 = co_await open(p.server->control());
    auto s4 = co_await open(p.server->control());
    auto c1 = co_await open(p.client->control());  // the third open stream: admitted
    co_await send(c1, bytes("ok"), false);
    auto in1 = co_await accept(*p.server);
    // c3 would be the fourth open stream, so the server resets it and the client's read fails.
    auto c3 = co_await open(p.client->control());  // a fourth: refused
    co_await send(c3, bytes("no"), false);
    std::byte buf[8];
    auto r = co_await c3.read_some(buf);
    CO_REQUIRE(!r);
    EXPECT_EQ(r.error().kind(), IoErrorKind::connection_reset);
    auto s6 = co_await open(p.server->control());  // our own opens are not limited
    co_await send(s6, bytes("six"));
    auto a2 = co_await accept(*p.client);
    auto a4 = co_await accept(*p.client);
    auto a6 = co_await accept(*p.client);
    EXPECT_EQ(a6.id(), 6u);
    EXPECT_EQ(text(co_await read_to_end(a6)), "six");
    co_await p.stop();
  });
}

// Streams wait in the backlog only while nobody takes them; beyond it they are refused.
TEST(YamuxSession, FullBacklogRefusesNewStreams) {
  run_async([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [a, raw] = co_await tcp_pair();
    auto cfg = fast();
    // With a backlog of 2, streams 1 and 3 wait unaccepted while 5 and 7 find the backlog full.
    cfg.accept_backlog = 2;
    auto session = Session::create(ex, std::move(a), Mode::server, cfg);
    std::vector<std::byte> syns;
    for (std::uint32_t id : {1u, 3u, 5u, 7u}) {
      auto f = frame(FrameType::window_update, flags::SYN, id, 0);
      syns.insert(syns.end(), f.begin(), f.end());
    }
    CO_REQUIRE(co_await write_all(*raw, syns));
    co_await sleep(50ms);
    // next_event is called directly rather than through Driver, so the session moves only while
    // these calls and the one below are pending.
    auto e1 = co_await session->next_event();
    auto e2 = co_await session->next_event();
    CO_REQUIRE(e1.stream && e2.stream);
    EXPECT_EQ(e1.stream->id(), 1u);
    EXPECT_EQ(e2.stream->id(), 3u);
    std::vector<Header> answers;
    // Reads the four answers while a further next_event keeps the session moving; within ends that
    // call after 300 ms.
    co_await ([&]() -> asio::awaitable<void> {
      for (int i = 0; i < 4; ++i) answers.push_back(co_await read_header(*raw));
    }() && [&]() -> asio::awaitable<void> { (void)co_await within(300ms, session->next_event()); }());
    // The answers follow SYN order: ACK for the two streams in the backlog, RST for the two
    // refused ones.
    const std::vector<Header> expected = {
        Header::make(FrameType::window_update, flags::ACK, 1, 0),
        Header::make(FrameType::window_update, flags::ACK, 3, 0),
        Header::make(FrameType::window_update, flags::RST, 5, 0),
        Header::make(FrameType::window_update, flags::RST, 7, 0),
    };
    EXPECT_EQ(answers, expected);
  });
}

// A shutdown gets through while nobody asks for events: its GoAway is the only frame that goes
// out, and the session ends after the GoAway wait; an open held back meanwhile then fails.
TEST(YamuxSession, ShutdownGetsThroughAnUndrivenSession) {
  run_async([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [a, raw] = co_await tcp_pair();
    auto cfg = fast();
    cfg.keep_alive = true;
    cfg.keep_alive_interval = 20ms;
    // The ping limit lies far beyond the test, so keep-alive cannot end the session; only the
    // GoAway wait can.
    cfg.ping_answer_limit = 10s;
    cfg.go_away_wait = 100ms;
    auto session = Session::create(ex, std::move(a), Mode::client, cfg);
    auto ctl = session->control();
    auto started = std::chrono::steady_clock::now();
    std::optional<Result<Stream, MuxError>> held;
    bool shut = false;
    // The open is held back because nothing drives the session. The shutdown started 50 ms later
    // must still finish within 1 s.
    co_await ([&]() -> asio::awaitable<void> { held = co_await within(2s, ctl.open_stream()); }() &&
              [&]() -> asio::awaitable<void> {
                co_await sleep(50ms);
                auto done = co_await within(1s, [&]() -> asio::awaitable<bool> {
                  co_await ctl.shutdown();
                  co_return true;
                }());
                shut = done.has_value();
              }());
    EXPECT_TRUE(shut);
    CO_REQUIRE(held && !*held);
    EXPECT_EQ(held->error().display(), "Session shutdown");
    // At least the 50 ms sleep plus the 100 ms GoAway wait.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 150ms);
    auto g = co_await read_header(*raw);
    // The GoAway is the first frame on the wire: no ping went out, and the held-back open sent no
    // SYN.
    EXPECT_EQ(g, Header::make(FrameType::go_away, 0, 0, 0));
  });
}

// Nothing moves while no next_event() call is pending: no keep-alive ping, no open served.
TEST(YamuxSession, UndrivenSessionStandsStill) {
  run_async([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [a, raw] = co_await tcp_pair();
    auto cfg = fast();
    cfg.keep_alive = true;
    cfg.keep_alive_interval = 20ms;
    cfg.ping_answer_limit = 10s;
    auto session = Session::create(ex, std::move(a), Mode::client, cfg);
    auto ctl = session->control();
    // Nothing arrives within 150 ms, even though the ping interval is 20 ms.
    EXPECT_FALSE((co_await within(150ms, read_header(*raw))).has_value());
    EXPECT_FALSE((co_await within(50ms, ctl.open_stream())).has_value());
    // Once Driver drives the session, pings start; their values count up from 1.
    Driver d(ex, std::move(session));
    auto ping = co_await read_until(*raw, FrameType::ping);
    EXPECT_EQ(ping, Header::make(FrameType::ping, flags::SYN, 0, 1));
    CO_REQUIRE(co_await write_all(*raw, frame(FrameType::ping, flags::ACK, 0, 1)));
    auto ping2 = co_await read_until(*raw, FrameType::ping);
    EXPECT_EQ(ping2, Header::make(FrameType::ping, flags::SYN, 0, 2));
    // The peer's pings are answered with the same value.
    CO_REQUIRE(co_await write_all(*raw, frame(FrameType::ping, flags::SYN, 0, 77)));
    Header answer;
    // Skips our own SYN pings until the ACK that answers the peer's ping.
    do answer = co_await read_until(*raw, FrameType::ping);
    while (answer.has(flags::SYN));
    EXPECT_EQ(answer, Header::make(FrameType::ping, flags::ACK, 0, 77));
    co_await d.stop();
  });
}

TEST(YamuxSession, UnansweredPingsEndTheSessionAnsweredOnesDoNot) {
  run_async([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto cfg = fast();
    cfg.keep_alive = true;
    cfg.keep_alive_interval = 20ms;
    // raw never answers, so once the 30 ms limit passes the session ends with keepalive_timeout.
    cfg.ping_answer_limit = 30ms;
    auto [a, raw] = co_await tcp_pair();
    Driver d(ex, Session::create(ex, std::move(a), Mode::client, cfg));
    auto ev = co_await d.finished();
    EXPECT_EQ(ev.kind, SessionEvent::Kind::error);
    EXPECT_EQ(ev.error.code(), make_error_code(Error::keepalive_timeout));
    co_await d.stop();

    // Two sessions that answer each other's pings: after 300 ms, about 15 intervals, the client
    // can still open a stream.
    cfg.ping_answer_limit = 500ms;
    auto p = co_await make_pair(cfg, cfg);
    co_await sleep(300ms);
    EXPECT_TRUE(co_await p.client->control().open_stream());
    co_await p.stop();
  });
}

// One malformed input that the raw peer writes to a server session, with the end the session must
// reach.
struct BadInput {
  const char* name;
  std::vector<std::byte> bytes;
  bool end_of_stream;        // the peer closes its side after the bytes
  SessionEvent::Kind kind;
  Error error;               // when kind is error
  bool go_away_protocol;     // the session says GoAway with the protocol-error code
};

std::vector<std::byte> cat(std::initializer_list<std::vector<std::byte>> parts) {
  std::vector<std::byte> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Truncates to the first n bytes, so the byte stream ends inside a frame.
std::vector<std::byte> prefix(std::vector<std::byte> v, std::size_t n) {
  v.resize(n);
  return v;
}

TEST(YamuxSession, BadInputEndsTheSessionWithAnError) {
  // A valid 12-byte ping header; the variants below change its version byte or its type byte.
  auto header = frame(FrameType::ping, flags::SYN, 0, 1);
  auto bad_version = header;
  bad_version[0] = std::byte{1};
  auto bad_type = header;
  bad_type[1] = std::byte{9};
  auto syn1 = frame(FrameType::window_update, flags::SYN, 1, 0);
  // Window cases: 262145 is one byte more than the 262144-byte window, and 200000 + 100000 =
  // 300000 exceeds it on one stream. The last case ends as kind end: the bytes stop after a
  // complete frame, and data for the unknown stream 99 caused no error. An end inside a header or
  // payload instead gives bytes_remaining, and in that case no GoAway is expected.
  const BadInput cases[] = {
      {"bad version", bad_version, false, SessionEvent::Kind::error, Error::invalid_version, true},
      {"bad type", bad_type, false, SessionEvent::Kind::error, Error::invalid_frame_type, true},
      {"duplicate SYN", cat({syn1, syn1}), false, SessionEvent::Kind::error, Error::duplicate_stream, true},
      {"SYN with our parity", frame(FrameType::window_update, flags::SYN, 2, 0), false,
       SessionEvent::Kind::error, Error::protocol_error, true},
      {"frame longer than any window", frame(FrameType::data, flags::SYN, 1, 262145), false,
       SessionEvent::Kind::error, Error::receive_window_exceeded, true},
      {"data beyond the stream's window",
       cat({data_frame(flags::SYN, 1, 200000), data_frame(0, 1, 100000)}), false,
       SessionEvent::Kind::error, Error::receive_window_exceeded, true},
      {"end inside a header", prefix(header, 5), true, SessionEvent::Kind::error,
       Error::bytes_remaining, false},
      {"end inside a payload", prefix(data_frame(flags::SYN, 1, 100), 40), true,
       SessionEvent::Kind::error, Error::bytes_remaining, false},
      {"end between frames", cat({header, data_frame(0, 99, 10)}), true, SessionEvent::Kind::end,
       Error::protocol_error, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_async([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto [a, raw_unique] = co_await tcp_pair();
      // Shared ownership keeps raw alive in the detached writer, even after this coroutine has
      // finished.
      std::shared_ptr<TcpByteStream> raw = std::move(raw_unique);
      Driver d(ex, Session::create(ex, std::move(a), Mode::server, fast()));
      // The bytes are written on a coroutine of their own, so the test can meanwhile read the
      // GoAway the session sends.
      asio::co_spawn(ex, [raw, &c]() -> asio::awaitable<void> {
        (void)co_await write_all(*raw, c.bytes);
        if (c.end_of_stream) (void)co_await raw->shutdown_write();
      }, asio::detached);
      if (c.go_away_protocol) {
        auto g = co_await read_until(*raw, FrameType::go_away);
        // Length 1 is the protocol-error code the session puts in its GoAway.
        EXPECT_EQ(g.length, 1u);
      }
      auto ev = co_await d.finished();
      EXPECT_EQ(ev.kind, c.kind);
      if (c.kind == SessionEvent::Kind::error) {
        EXPECT_EQ(ev.error.code(), make_error_code(c.error));
        // The event's display text must equal the error_code's message.
        EXPECT_EQ(ev.error.display(), make_error_code(c.error).message());
      }
      co_await d.stop();
    });
  }
}

}  // namespace
}  // namespace velmor_tunnel::mux::yamux

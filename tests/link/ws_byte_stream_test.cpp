#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

#include "link_fixture.hpp"
#include "velmor_tunnel/dial/ws_connect.hpp"
#include "velmor_tunnel/mux/ws_byte_stream.hpp"
#include "velmor_tunnel/tls/client_context.hpp"

namespace velmor_tunnel::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

std::vector<std::byte> pattern(std::size_t n, unsigned seed) {
  std::vector<std::byte> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::byte>((i * 31 + seed) & 0xff);
  return v;
}

// The relay side of one WebSocket, scripted: checks on the wire that the client's write came as
// one unfragmented Binary frame, then sends Text, Ping, Binary, an empty Binary, Binary, Close.
asio::awaitable<void> scripted_peer(tcp::acceptor& acceptor, std::string& failure) {
  auto t = asio::as_tuple(asio::use_awaitable);
  auto [aec, socket] = co_await acceptor.async_accept(t);
  if (aec) co_return;
  websocket::stream<beast::tcp_stream> ws(std::move(socket));
  auto [hec] = co_await ws.async_accept(t);
  if (hec) co_return;

  // 20000 bytes take the 16-bit length form: 4 header bytes, then the 4-byte mask.
  unsigned char head[4];
  co_await asio::async_read(ws.next_layer(), asio::buffer(head), asio::use_awaitable);
  if (head[0] != 0x82) failure += "first byte not FIN+Binary; ";
  if ((head[1] & 0x7f) != 126) failure += "not the 16-bit length form; ";
  std::size_t len = std::size_t(head[2]) << 8 | head[3];
  if (len != 20000) failure += "length " + std::to_string(len) + "; ";
  std::vector<unsigned char> rest(4 + len);
  co_await asio::async_read(ws.next_layer(), asio::buffer(rest), asio::use_awaitable);
  auto want = pattern(20000, 1);
  for (std::size_t i = 0; i < len && i < want.size(); ++i) {
    if ((rest[4 + i] ^ rest[i % 4]) != static_cast<unsigned char>(want[i])) {
      failure += "payload differs; ";
      break;
    }
  }

  ws.text(true);
  co_await ws.async_write(asio::buffer("ignored", 7), asio::use_awaitable);
  co_await ws.async_ping({}, asio::use_awaitable);
  ws.binary(true);
  auto big = pattern(20000, 2);
  co_await ws.async_write(asio::buffer(big), asio::use_awaitable);
  co_await ws.async_write(asio::const_buffer(), asio::use_awaitable);
  co_await ws.async_write(asio::buffer("abc", 3), asio::use_awaitable);
  co_await ws.async_close(websocket::close_code::normal, t);
}

TEST(WsByteStream, OneMessagePerWriteAndBinaryPayloadsAsOneStream) {
  std::string failure;
  std::vector<std::size_t> reads;
  std::vector<std::byte> got;
  std::optional<IoError> late_write;
  run_async([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto port = acceptor.local_endpoint().port();
    auto client = [&]() -> asio::awaitable<void> {
      auto ws = co_await local_ws_stream(port);
      auto& s = *ws;
      auto out = pattern(20000, 1);
      auto w = co_await s.write_some(out);
      EXPECT_TRUE(w && *w == out.size());
      auto flushed = co_await s.flush();
      EXPECT_TRUE(flushed);
      std::vector<std::byte> buf(8192);
      for (int guard = 0; guard < 20; ++guard) {
        auto n = co_await s.read_some(buf);
        EXPECT_TRUE(n);
        if (!n) break;
        reads.push_back(*n);
        if (*n == 0) {
          auto again = co_await s.read_some(buf);  // stays at end
          EXPECT_TRUE(again && *again == 0);
          break;
        }
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
      }
      auto after = co_await s.write_some(out);
      if (!after) late_write = after.error();
    };
    co_await (scripted_peer(acceptor, failure) && client());
  });
  EXPECT_EQ(failure, "");
  EXPECT_EQ(reads, (std::vector<std::size_t>{8192, 8192, 3616, 3, 0}));
  auto want = pattern(20000, 2);
  want.insert(want.end(), {std::byte{'a'}, std::byte{'b'}, std::byte{'c'}});
  EXPECT_EQ(got, want);
  ASSERT_TRUE(late_write);
  EXPECT_EQ(late_write->kind(), IoErrorKind::other);
}

// What the recording relay got from the client: its messages, whether a Pong came among them,
// and what went wrong.
struct Recorded {
  std::vector<std::vector<std::byte>> messages;
  bool pong = false;
  std::string failure;
};

// The relay side for the write-queue tests: takes the upgrade, then reads messages until the
// client's end, recording each (Beast refuses a frame that is malformed, unmasked or not in its
// shortest length form). With a Ping first, the relay waits before it reads, so that the
// client's socket fills up behind its queue.
asio::awaitable<void> recording_peer(tcp::acceptor& acceptor, bool ping_then_wait, Recorded& r) {
  auto t = asio::as_tuple(asio::use_awaitable);
  auto [aec, socket] = co_await acceptor.async_accept(t);
  if (aec) co_return;
  websocket::stream<beast::tcp_stream> ws(std::move(socket));
  ws.read_message_max(1 << 20);
  ws.control_callback([&](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::pong) r.pong = true;
  });
  auto [hec] = co_await ws.async_accept(t);
  if (hec) co_return;
  if (ping_then_wait) {
    co_await ws.async_ping({}, asio::use_awaitable);
    co_await nap(200ms);
  }
  for (;;) {
    beast::flat_buffer buf;
    auto [ec, n] = co_await ws.async_read(buf, t);
    if (ec) {
      // The client's end, or the test done with the relay.
      const bool ended = ec == websocket::error::closed || ec == asio::error::eof ||
                         ec == asio::error::operation_aborted;
      if (!ended) r.failure += "read: " + ec.message();
      co_return;
    }
    if (!ws.got_binary()) r.failure += "a message not Binary; ";
    auto* p = static_cast<const std::byte*>(buf.data().data());
    r.messages.emplace_back(p, p + n);
  }
}

// Runs client(stream, recorded) on a WebSocket byte stream to the recording relay; the relay
// stops once the client is done.
template <class Client>
Recorded against_recording_peer(bool ping_then_wait, Client client) {
  Recorded r;
  run_async([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto port = acceptor.local_endpoint().port();
    auto run_client = [&]() -> asio::awaitable<void> {
      auto ws = co_await local_ws_stream(port);
      co_await client(*ws, r);
    };
    co_await (recording_peer(acceptor, ping_then_wait, r) || run_client());
  });
  return r;
}

// Messages written before one flush leave together, each its own whole Binary frame, whatever
// the length form its header takes.
TEST(WsByteStream, MessagesQueuedBeforeAFlushArriveWholeAndInOrder) {
  const std::vector<std::size_t> lengths{1, 125, 126, 127, 65535, 65536, 70000, 12};
  auto r = against_recording_peer(false, [&](mux::WsByteStream& ws, Recorded& rec) -> asio::awaitable<void> {
    for (std::size_t i = 0; i < lengths.size(); ++i) {
      auto data = pattern(lengths[i], static_cast<unsigned>(i));
      auto w = co_await ws.write_some(data);
      EXPECT_TRUE(w && *w == data.size());
    }
    auto flushed = co_await ws.flush();
    EXPECT_TRUE(flushed);
    co_await eventually_async([&] { return rec.messages.size() == lengths.size(); }, 5000ms);
  });
  EXPECT_EQ(r.failure, "");
  ASSERT_EQ(r.messages.size(), lengths.size());
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    EXPECT_EQ(r.messages[i], pattern(lengths[i], static_cast<unsigned>(i))) << "message " << i;
  }
}

// A flush bigger than the socket takes waits for the relay to read; meanwhile the relay's Ping
// is answered, and the Pong goes between whole messages. Everything arrives intact.
TEST(WsByteStream, AFlushThatFillsTheSocketWaitsAndThePongKeepsItsPlace) {
  constexpr std::size_t count = 64;
  auto r = against_recording_peer(true, [&](mux::WsByteStream& ws, Recorded& rec) -> asio::awaitable<void> {
    for (std::size_t i = 0; i < count; ++i) {
      auto data = pattern(65536, static_cast<unsigned>(i));
      auto w = co_await ws.write_some(data);
      EXPECT_TRUE(w);
    }
    // The read takes the Ping (and answers it) while the flush waits for the socket.
    std::vector<std::byte> buf(16);
    auto reading = ws.read_some(buf);
    auto flushing = ws.flush();
    auto both = std::move(reading) || std::move(flushing);
    auto first = co_await std::move(both);
    EXPECT_EQ(first.index(), 1u) << "the read ended before the flush";
    if (first.index() == 1) {
      EXPECT_TRUE(std::get<1>(first));
    }
    co_await eventually_async([&] { return rec.messages.size() == count; }, 10000ms);
  });
  EXPECT_EQ(r.failure, "");
  EXPECT_TRUE(r.pong);
  ASSERT_EQ(r.messages.size(), count);
  for (std::size_t i = 0; i < count; ++i) {
    EXPECT_EQ(r.messages[i], pattern(65536, static_cast<unsigned>(i))) << "message " << i;
  }
}

// A relay that reads slowly: after the upgrade it waits (the client's socket fills up), sends a
// Ping and a one-byte message, then reads a message every few milliseconds until done is set.
asio::awaitable<void> slow_reading_peer(tcp::acceptor& acceptor, const bool& done) {
  auto t = asio::as_tuple(asio::use_awaitable);
  auto [aec, socket] = co_await acceptor.async_accept(t);
  if (aec) co_return;
  websocket::stream<beast::tcp_stream> ws(std::move(socket));
  ws.read_message_max(1 << 20);
  auto [hec] = co_await ws.async_accept(t);
  if (hec) co_return;
  co_await nap(100ms);
  co_await ws.async_ping({}, asio::use_awaitable);
  ws.binary(true);
  co_await ws.async_write(asio::buffer("x", 1), asio::use_awaitable);
  while (!done) {
    beast::flat_buffer buf;
    auto [ec, n] = co_await ws.async_read(buf, t);
    (void)n;
    if (ec) co_return;
    co_await nap(2ms);
  }
}

// While the session keeps the write queue busy, the read that answered the relay's Ping goes on
// as soon as the socket has taken the Pong; it does not wait for the queue to run empty.
TEST(WsByteStream, AReadThatAnswersAPingGoesOnWhileTheQueueStaysBusy) {
  std::chrono::milliseconds read_took{-1};
  bool done = false;
  run_async([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto port = acceptor.local_endpoint().port();
    auto client = [&]() -> asio::awaitable<void> {
      auto ws = co_await local_ws_stream(port);
      const auto start = std::chrono::steady_clock::now();
      const auto give_up = start + 3s;
      auto writer = [&]() -> asio::awaitable<void> {  // as the session's writer does
        const std::vector<std::byte> data(65536, std::byte{7});
        while (!done && std::chrono::steady_clock::now() < give_up) {
          auto w1 = co_await ws->write_some(data);
          auto w2 = co_await ws->write_some(data);
          auto f = co_await ws->flush();
          if (!w1 || !w2 || !f) break;
        }
        done = true;
      };
      auto reader = [&]() -> asio::awaitable<void> {
        std::vector<std::byte> buf(16);
        auto n = co_await ws->read_some(buf);
        read_took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        EXPECT_TRUE(n && *n == 1);
        done = true;
      };
      auto both = writer() && reader();
      co_await std::move(both);
    };
    co_await (slow_reading_peer(acceptor, done) && client());
  });
  EXPECT_GE(read_took.count(), 0);
  EXPECT_LT(read_took.count(), 1500) << "the read waited for the writing to stop";
}

// Through the relay, with Text, Ping and empty Binary messages among its data, over ws and wss:
// the bytes of both directions arrive intact, and every message the relay got held whole yamux
// frames.
TEST(WsByteStream, RelayNoiseAndLargeWritesKeepTheStreamIntact) {
  for (bool secure : {false, true}) {
    SCOPED_TRACE(secure ? "wss" : "ws");
    DevPlatform relay({.args = {"--session", "s1", "--noise"}, .tls = secure});
    dial::DialOptions options;
    if (secure) options.tls = tls::client_context(test_ca_pem());
    const auto url = secure ? relay.wss_url() : relay.ws_url();
    run_async([&]() -> asio::awaitable<void> {
      auto device = co_await dial::connect(url, Role::device, "s1", "t", options);
      auto client = co_await dial::connect(url, Role::client, "s1", "t", options);
      if (!device || !client) throw std::runtime_error("dial failed");
      auto up = co_await client->mux.open();
      if (!up) throw std::runtime_error(up.error().display());
      auto big = pattern(100000, 3);
      EXPECT_TRUE(co_await write_all(*up, big));
      for (int i = 0; i < 50; ++i) EXPECT_TRUE(co_await write_all(*up, std::span(big.data(), 7)));
      EXPECT_TRUE(co_await up->shutdown_write());

      auto down = co_await device->inbound.receive();
      if (!down) throw std::runtime_error("no stream");
      std::vector<std::byte> got(big.size() + 350);
      EXPECT_TRUE(co_await read_exact(*down, got));
      EXPECT_TRUE(std::equal(big.begin(), big.end(), got.begin()));
      std::byte end[1];
      auto eof = co_await down->read_some(end);
      EXPECT_TRUE(eof && *eof == 0);

      auto back = pattern(30000, 4);
      EXPECT_TRUE(co_await write_all(*down, back));
      std::vector<std::byte> echoed(back.size());
      EXPECT_TRUE(co_await read_exact(*up, echoed));
      EXPECT_EQ(echoed, back);
      co_await client->mux.close();
      co_await device->mux.close();
    });
    for (int id : {1, 2}) {
      auto c = relay_connection(relay, id);
      EXPECT_GT(c["messages"].get<int>(), 0);
      EXPECT_EQ(c["split_messages"], 0) << c.dump();
      EXPECT_EQ(c["empty_messages"], 0) << c.dump();
    }
  }
}

}  // namespace
}  // namespace velmor_tunnel::testing

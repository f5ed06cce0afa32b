// A relay that sends a Close, or a frame that breaks RFC 6455, and then keeps TCP open: the
// byte stream ends at once (a Close as its end, a fault with its cause), our Close answers, and
// we close TCP ourselves once the wait after a Close is over. Before the HelloAck the dial fails
// at once with that cause.

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "link_fixture.hpp"
#include "support/capture_sink.hpp"
#include "support/scripted_relay.hpp"
#include "velmor_tunnel/mux/ws_byte_stream.hpp"

namespace velmor_tunnel::testing {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

std::string be(std::uint64_t v, int bytes) {
  std::string s;
  for (int i = bytes - 1; i >= 0; --i) s += static_cast<char>((v >> (8 * i)) & 0xff);
  return s;
}

struct EndCase {
  const char* name;
  std::string frame;   // what the relay sends
  std::string cause;   // the fault's text; empty for a Close, which ends the stream cleanly
  std::uint16_t answer;  // the code of our Close
};

std::vector<EndCase> end_cases() {
  const std::string fault = "WebSocket protocol error: ";
  return {
      {"Close 1000", server_frame(0x88, be(1000, 2) + "bye"), "", 1000},
      {"Close 1001", server_frame(0x88, be(1001, 2)), "", 1001},
      {"a masked frame", std::string("\x82\x81\x01\x02\x03\x04x", 7), fault + "masked frame from the server", 1002},
      {"RSV1 set", server_frame(0xC2, "x"), fault + "frame with reserved bits set", 1002},
      {"a reserved opcode", server_frame(0x83, ""), fault + "reserved opcode 3", 1002},
      {"a non-minimal 16-bit length", std::string("\x82\x7e\x00\x05hello", 9), fault + "length not in its shortest form",
       1002},
      {"a non-minimal 64-bit length", std::string("\x82\x7f", 2) + be(5, 8) + "hello",
       fault + "length not in its shortest form", 1002},
      {"a 64-bit length with its top bit set", std::string("\x82\x7f", 2) + be(0x8000000000000005ULL, 8),
       fault + "64-bit length with its top bit set", 1002},
      {"a Ping over 125 bytes", server_frame(0x89, std::string(126, 'p')), fault + "control frame longer than 125 bytes",
       1002},
      {"a fragmented Ping", server_frame(0x09, "p"), fault + "fragmented control frame", 1002},
      {"a continuation without a start", server_frame(0x80, "x"),
       fault + "continuation frame outside a fragmented message", 1002},
      {"a new message inside a fragmented one", server_frame(0x02, "") + server_frame(0x82, ""),
       fault + "new message inside a fragmented message", 1002},
      {"a 1-byte Close", server_frame(0x88, "\x03"), fault + "Close frame with a 1-byte payload", 1002},
      {"a reserved Close code", server_frame(0x88, be(1005, 2)), fault + "Close frame with the invalid code 1005", 1002},
      {"a Close reason that is not UTF-8", server_frame(0x88, be(1000, 2) + "\xff"), fault + "Close reason is not UTF-8",
       1007},
      {"Text that is not UTF-8", server_frame(0x81, "\xc3("), fault + "Text message is not UTF-8", 1007},
      {"a message over 16 MiB", std::string("\x82\x7f", 2) + be(16 * 1024 * 1024 + 1, 8),
       fault + "message over 16777216 bytes", 1009},
  };
}

// Keeps the test's thread running until the relay has seen our TCP close: the closing
// handshake finishes in the background, after the stream has ended.
asio::awaitable<void> until_ended(const ScriptedRelay& relay) {
  co_await eventually_async([&] { return relay.wait_ended(0, 0ms); }, 3000ms);
}

// Short limits: a dial that waits for its Hello limit fails the test at 3 s, and our TCP close
// comes 200 ms after our Close.
dial::DialOptions short_limits() {
  dial::DialOptions o;
  o.hello = 3000ms;
  o.ws.close_wait = 200ms;
  return o;
}

// Then the relay saw our Close, with its code, and our TCP close after the wait.
void expect_our_close(const ScriptedRelay& relay, std::uint16_t code, std::chrono::milliseconds wait) {
  ASSERT_TRUE(relay.wait_ended(0, 3000ms)) << "our end kept TCP open";
  const auto c = relay.connections().at(0);
  ASSERT_TRUE(c.sent);
  ASSERT_TRUE(c.close_seen) << "no Close from our end";
  EXPECT_EQ(c.close_code, code);
  EXPECT_EQ(c.failure, "");
  EXPECT_LT(*c.close_seen - *c.sent, 500ms);
  EXPECT_GE(*c.ended - *c.close_seen, wait - 50ms);
  EXPECT_LT(*c.ended - *c.close_seen, wait + 500ms);
}

TEST(WsClose, InPlaceOfTheHelloAckTheDialFailsAtOnceWithTheCause) {
  for (const auto& c : end_cases()) {
    SCOPED_TRACE(c.name);
    ScriptedRelay relay({.hello_ack = false, .then = c.frame});
    const auto start = Clock::now();
    std::chrono::nanoseconds took{};
    auto shown = run_async([&]() -> asio::awaitable<std::string> {
      auto r = co_await dial::connect(relay.url(), Role::device, "s1", "t", short_limits());
      took = Clock::now() - start;
      std::string out = r ? std::string("ok") : r.error().display();
      co_await until_ended(relay);
      co_return out;
    });
    EXPECT_LT(took, 1000ms);
    // The session's clean end (a Close) ends the control stream before its HelloAck.
    EXPECT_EQ(shown, "protocol: io: " + (c.cause.empty() ? std::string("Session shutdown") : c.cause));
    expect_our_close(relay, c.answer, 200ms);
  }
}

TEST(WsClose, AfterTheHelloAckTheSessionEndsAtOnceWithTheCause) {
  for (const auto& c : end_cases()) {
    SCOPED_TRACE(c.name);
    ScriptedRelay relay({.then = c.frame});
    capture_sink().clear();
    std::chrono::nanoseconds took{};
    std::string write_error;
    run_async([&]() -> asio::awaitable<void> {
      auto conn = co_await dial::connect(relay.url(), Role::device, "s1", "t", short_limits());
      if (!conn) throw std::runtime_error(conn.error().display());
      const auto start = Clock::now();
      auto ended = conn->mux.closed();
      auto limit = nap(3000ms);
      auto race = std::move(ended) || std::move(limit);
      co_await std::move(race);
      took = Clock::now() - start;
      // Writes after the end fail with the session's cause.
      const std::string text = "x";
      auto w = co_await write_all(conn->control_stream, std::as_bytes(std::span(text)));
      if (!w) write_error = w.error().display();
      co_await until_ended(relay);
    });
    EXPECT_LT(took, 1000ms);
    std::vector<std::string> errors;
    for (const auto& e : capture_sink().events()) {
      if (e.target == "velmor_tunnel::mux") errors.push_back(to_line(e));
    }
    if (c.cause.empty()) {
      EXPECT_TRUE(errors.empty()) << errors.front();
      EXPECT_EQ(write_error, "Session shutdown");
    } else {
      EXPECT_EQ(errors, std::vector<std::string>{"DEBUG velmor_tunnel::mux: yamux session error: " + c.cause});
      EXPECT_EQ(write_error, c.cause);
    }
    expect_our_close(relay, c.answer, 200ms);
  }
}

// Without a shortened wait, our TCP close follows our Close after about a second.
TEST(WsClose, TheWaitForTheRelaysTcpCloseIsASecond) {
  ScriptedRelay relay({.then = server_frame(0x88, be(1000, 2))});
  run_async([&]() -> asio::awaitable<void> {
    auto conn = co_await dial::connect(relay.url(), Role::device, "s1", "t");
    if (!conn) throw std::runtime_error(conn.error().display());
    co_await conn->mux.closed();
    co_await until_ended(relay);
  });
  expect_our_close(relay, 1000, mux::WS_CLOSE_WAIT);
  EXPECT_EQ(mux::WS_CLOSE_WAIT, 1000ms);
}

// A relay that closes TCP once it has our Close is not kept waiting for.
TEST(WsClose, ARelayThatClosesAfterOurCloseEndsItSooner) {
  ScriptedRelay relay({.then = server_frame(0x88, be(1001, 2)), .end_after_close = true});
  run_async([&]() -> asio::awaitable<void> {
    auto conn = co_await dial::connect(relay.url(), Role::device, "s1", "t");
    if (!conn) throw std::runtime_error(conn.error().display());
    co_await conn->mux.closed();
    co_await until_ended(relay);
  });
  ASSERT_TRUE(relay.wait_ended(0, 3000ms));
  const auto c = relay.connections().at(0);
  ASSERT_TRUE(c.close_seen);
  EXPECT_EQ(c.close_code, 1001);
}

// The byte stream itself, with frames in the segment of the upgrade answer: the bytes before a
// Close or a fault are read first; then reads end (or fail with the fault), writes fail with
// the same cause, and a flush after a Close is done.
TEST(WsClose, TheByteStreamEndsWithTheCloseOrTheFault) {
  for (const auto& c : end_cases()) {
    SCOPED_TRACE(c.name);
    ScriptedRelay relay({.after_upgrade = true, .then = server_frame(0x82, "abc") + c.frame});
    std::string got, read_end, write_end, flush_end;
    run_async([&]() -> asio::awaitable<void> {
      auto url = dial::parse_relay_url(relay.url());
      mux::WsSettings settings;
      settings.close_wait = 200ms;
      auto conn = co_await dial::connect_websocket(*url, 5000ms, nullptr, settings);
      if (!conn) throw std::runtime_error(conn.error().display());
      mux::WsByteStream ws(std::move(*conn));
      std::vector<std::byte> buf(100);
      for (int i = 0; i < 2; ++i) {
        auto n = co_await ws.read_some(buf);
        if (!n) {
          read_end += "error: " + n.error().display() + (n.error().kind() == IoErrorKind::other ? " (other)" : "") + "; ";
        } else if (*n == 0) {
          read_end += "end; ";
        } else {
          got.append(reinterpret_cast<const char*>(buf.data()), *n);
        }
      }
      auto again = co_await ws.read_some(buf);
      if (again && *again == 0) read_end += "end again";
      if (!again) read_end += "error again";
      auto w = co_await ws.write_some(std::as_bytes(std::span("x", 1)));
      write_end = w ? "ok" : w.error().display() + (w.error().kind() == IoErrorKind::other ? " (other)" : "");
      auto f = co_await ws.flush();
      flush_end = f ? "ok" : f.error().display();
      co_await until_ended(relay);
    });
    EXPECT_EQ(got, "abc");
    if (c.cause.empty()) {
      EXPECT_EQ(read_end, "end; end again");
      EXPECT_EQ(write_end, "WebSocket connection closed by the peer with code " + std::to_string(c.answer) + " (other)");
      EXPECT_EQ(flush_end, "ok");
    } else {
      EXPECT_EQ(read_end, "error: " + c.cause + " (other); error again");
      EXPECT_EQ(write_end, c.cause + " (other)");
      EXPECT_EQ(flush_end, c.cause);
    }
    expect_our_close(relay, c.answer, 200ms);
  }
}

}  // namespace
}  // namespace velmor_tunnel::testing

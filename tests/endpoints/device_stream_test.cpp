/*
 * Tests device_stream_task, which handles one stream the relay opens to the device. The tests show
 * it reading an Open and checking it against the session's pinned host, port and protocol. It then
 * connects and answers with an OpenAck, copies data both ways and logs the stream's open and
 * close. stream_to_device opens a relay stream over the wire_end pair, takes the device's inbound
 * end and spawns the task on it. answer_to sends the Open and reduces the OpenAck to a string.
 * after_refusal checks that the device half-closed the stream rather than resetting it. Log lines
 * come from capture_sink, which is cleared before each case.
 */
#include <gtest/gtest.h>

#include <array>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "endpoints/loopback.hpp"
#include "endpoints/mini_relay.hpp"
#include "endpoints/test_util.hpp"
#include "support/run_async.hpp"
#include "velmor_tunnel/core/clock.hpp"
#include "velmor_tunnel/device/stream_handler.hpp"
#include "velmor_tunnel/proto/msg/framing.hpp"

namespace asio = boost::asio;
namespace msg = velmor_tunnel::proto::msg;
using namespace endpoints_test;
using namespace std::chrono_literals;
using velmor_tunnel::device::SessionInfo;
using velmor_tunnel::testing::capture_sink;
using velmor_tunnel::testing::run_async;

namespace {

// Session pinned to host and port over tcp, expiring an hour from now so that no case ends by
// expiry.
SessionInfo pinned(std::string host, std::uint16_t port) {
  return SessionInfo{"s-1", std::move(host), port, msg::Protocol::tcp,
                     velmor_tunnel::unix_now_secs() + 3600, "agent", "tunnel", "r1"};
}

// Opens a stream from the relay and hands the device's end of it to device_stream_task.
asio::awaitable<yamux::Stream> stream_to_device(WiredEnd& end, const SessionInfo& info) {
  // The relay opens the stream first, then the device's end is taken from conn.inbound. A closed
  // channel yields nothing and throws.
  auto relay_end = co_await end.relay.open();
  auto device_end = co_await end.conn.inbound.receive();
  if (!device_end) throw std::runtime_error("no inbound stream");
  // Detached, so the task runs alongside the test's own reads and writes on the relay end.
  asio::co_spawn(co_await asio::this_coro::executor,
                 velmor_tunnel::device::device_stream_task(std::move(*device_end), info),
                 asio::detached);
  co_return relay_end;
}

// What the device answered to an Open: "ok" or the refusal reason.
asio::awaitable<std::string> answer_to(yamux::Stream& s, msg::Open open) {
  auto w = co_await msg::write_msg(s, open);
  if (!w) throw std::runtime_error(w.error().display());
  auto ack = co_await msg::read_msg<msg::OpenAck>(s);
  if (!ack) co_return "read failed: " + ack.error().display();
  // An accepted Open should carry no reason. "ok with reason" flags one that does, so a comparison
  // with "ok" fails.
  if (ack->ok) co_return ack->reason ? "ok with reason" : "ok";
  // A refusal without a reason gives a placeholder text, which no expected reason matches.
  co_return ack->reason.value_or("(no reason)");
}

// How the stream goes on after a refusal. The device half-closes it and, once its handler has
// ended, still does not reset it: a relay that throws away unread data on RST would otherwise
// lose the refusal before it passed it on.
asio::awaitable<std::string> after_refusal(yamux::Stream& s) {
  std::array<std::byte, 16> buf;
  // The first read after the ack must end cleanly. Zero bytes means the device half-closed, and
  // any bytes at all are reported as "more data".
  auto n = co_await s.read_some(buf);
  if (!n) co_return "read failed: " + n.error().display();
  if (*n != 0) co_return "more data";
  co_await sleep_for(20ms);  // the handler has ended and dropped its stream
  const std::string more = "more";
  // This write, made after the handler is gone, must still succeed. A reset stream would fail it,
  // so success shows the device closed only its write half.
  auto w = co_await s.write_some(std::as_bytes(std::span(more)));
  if (!w) co_return "write failed: " + w.error().display();
  co_return "half-closed";
}

bool has_pending_connection(tcp::acceptor& listener) {
  // A non-blocking accept returns at once with an error when the queue is empty, so the result is
  // true only if something connected to the listener.
  listener.non_blocking(true);
  boost::system::error_code ec;
  tcp::socket s(listener.get_executor());
  listener.accept(s, ec);
  return !ec;
}

}  // namespace

// The pin check compares exactly and never dials the requested target.
TEST(DeviceStream, RefusesAnythingButThePinnedTarget) {
  struct Case {
    msg::Open open;
    std::string requested;
  };
  run_async([]() -> asio::awaitable<int> {
    // A live listener at the pinned port, so a connect made in error would leave a pending
    // connection found at the end.
    tcp::acceptor target(co_await asio::this_coro::executor,
                         tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::uint16_t port = target.local_endpoint().port();
    const std::string p = std::to_string(port);
    // The pin is "localhost". Each case differs from it in one way: letter case, address form, a
    // trailing space, the port (with a source set) or the http protocol. All must be refused, with
    // the requested host:port quoted verbatim in the warning.
    auto info = pinned("localhost", port);
    const std::vector<Case> cases = {
        {{"LOCALHOST", port, msg::Protocol::tcp, std::nullopt}, "LOCALHOST:" + p},
        {{"127.0.0.1", port, msg::Protocol::tcp, std::nullopt}, "127.0.0.1:" + p},
        {{"localhost ", port, msg::Protocol::tcp, std::nullopt}, "localhost :" + p},
        {{"localhost", static_cast<std::uint16_t>(port + 1), msg::Protocol::tcp, "1.2.3.4:5"},
         "localhost:" + std::to_string(port + 1)},
        {{"localhost", port, msg::Protocol::http, std::nullopt}, "localhost:" + p},
    };
    auto end = co_await wire_end();
    for (const auto& c : cases) {
      // Cleared per case, so lines_with sees only this stream's warning.
      capture_sink().clear();
      auto s = co_await stream_to_device(end, info);
      const auto answer = co_await answer_to(s, c.open);
      EXPECT_EQ(answer, "target not permitted for this session");
      const auto then = co_await after_refusal(s);
      EXPECT_EQ(then, "half-closed");
      EXPECT_EQ(lines_with("velmor_tunnel::device"),
                std::vector<std::string>{"WARN velmor_tunnel::device: refusing stream: target does "
                                         "not match session sid=s-1 requested=" + c.requested +
                                         " pinned=localhost:" + p});
    }
    // None of the refused cases may have connected to the target.
    EXPECT_FALSE(has_pending_connection(target));
    co_return 0;
  });
}

TEST(DeviceStream, ConnectsCopiesAndLogsOpenAndClose) {
  run_async([]() -> asio::awaitable<int> {
    capture_sink().clear();
    tcp::acceptor target(co_await asio::this_coro::executor,
                         tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::uint16_t port = target.local_endpoint().port();
    const std::string t = "127.0.0.1:" + std::to_string(port);
    auto info = pinned("127.0.0.1", port);
    auto end = co_await wire_end();
    auto s = co_await stream_to_device(end, info);
    // The Open's last field is the source, which appears as source= in the open log line.
    const msg::Open open{"127.0.0.1", port, msg::Protocol::tcp, "10.0.0.9:5555"};
    const auto answer = co_await answer_to(s, open);
    EXPECT_EQ(answer, "ok");
    // The device's connection is taken here, after the "ok", from the listener's queue.
    auto conn = co_await target.async_accept(asio::use_awaitable);
    // 1000 bytes go up, then the write side is half-closed. The target reads to EOF, sends 20
    // bytes back and half-closes too. Each direction ends by EOF, and the close line reports
    // up=1000 down=20.
    co_await put(s, std::string(1000, 'u'));
    (void)co_await s.shutdown_write();
    EXPECT_EQ((co_await read_to_end(conn)).size(), 1000u);
    co_await send(conn, std::string(20, 'd'));
    shutdown_send(conn);
    EXPECT_EQ(co_await take_to_end(s), std::string(20, 'd'));
    // The close line is written after both copies end, so the test waits for it before comparing
    // all of the device's lines.
    auto closed = co_await wait_for_line("stream closed");
    EXPECT_EQ(lines_with("velmor_tunnel::device"),
              (std::vector<std::string>{
                  "INFO velmor_tunnel::device: stream open sid=s-1 source=10.0.0.9:5555 target=" + t,
                  "INFO velmor_tunnel::device: stream closed sid=s-1 target=" + t +
                      " up=1000 down=20"}));
    co_return 0;
  });
}

// An unreachable target is answered on the stream and not logged on the device.
TEST(DeviceStream, UnreachableTargetIsAnsweredWithTheReason) {
  run_async([]() -> asio::awaitable<int> {
    auto ex = co_await asio::this_coro::executor;
    // closed_port gives a port for refused connects. The ::1 case is added only if ::1 can bind
    // that same port, which is released again so the connect is refused there as well.
    const auto port = closed_port(ex);
    const std::string p = std::to_string(port);
    struct Case {
      std::string host;
      std::string reason;  // exact, or the start of it when the resolver's text follows
    };
    std::vector<Case> cases = {
        {"127.0.0.1", "connect 127.0.0.1:" + p + ": io: 127.0.0.1:" + p + ": Connection refused"},
        {"no-such-host.invalid", "connect no-such-host.invalid:" + p + ": io: "},
    };
    boost::system::error_code ec;
    tcp::acceptor v6(ex);
    v6.open(tcp::v6(), ec);
    if (!ec) v6.bind(tcp::endpoint(asio::ip::address_v6::loopback(), port), ec);
    if (!ec) {
      v6.close();
      cases.push_back({"::1", "connect ::1:" + p + ": io: [::1]:" + p + ": Connection refused"});
    }
    auto end = co_await wire_end();
    for (const auto& c : cases) {
      capture_sink().clear();
      auto s = co_await stream_to_device(end, pinned(c.host, port));
      const msg::Open open{c.host, port, msg::Protocol::tcp, std::nullopt};
      auto reason = co_await answer_to(s, open);
      // Refused cases must match exactly. The resolver case checks only the prefix and that the
      // resolver's text follows it.
      if (c.reason.ends_with("refused")) {
        EXPECT_EQ(reason, c.reason);
      } else {
        EXPECT_EQ(reason.rfind(c.reason, 0), 0u) << reason;
        EXPECT_GT(reason.size(), c.reason.size()) << reason;
      }
      const auto then = co_await after_refusal(s);
      EXPECT_EQ(then, "half-closed");
      co_await sleep_for(20ms);
      // A failed connect is answered only on the stream, so no device log line is expected.
      EXPECT_TRUE(lines_with("velmor_tunnel::device").empty());
    }
    co_return 0;
  });
}

// A stream that ends or sends garbage instead of its Open gets nothing written back.
TEST(DeviceStream, BadOpenEndsTheStreamWithADebugLine) {
  struct Case {
    std::string bytes;
    std::string line;
  };
  // The empty case ends before any Open arrives. The four bytes are read as a length, which the
  // expected line reports as 65537 bytes, too large to accept.
  const std::vector<Case> cases = {
      {"", "DEBUG velmor_tunnel::device: stream ended: protocol: io: early eof sid=s-1"},
      {std::string("\x00\x01\x00\x01", 4),
       "DEBUG velmor_tunnel::device: stream ended: protocol: message too large: 65537 bytes sid=s-1"},
  };
  run_async([&]() -> asio::awaitable<int> {
    auto end = co_await wire_end();
    const auto info = pinned("127.0.0.1", 1);
    for (const auto& c : cases) {
      capture_sink().clear();
      auto s = co_await stream_to_device(end, info);
      // In the empty case nothing is written, so the device sees EOF before any Open.
      if (!c.bytes.empty()) co_await put(s, c.bytes);
      (void)co_await s.shutdown_write();
      // The device must write nothing back, not even a refusal, before its side ends.
      const std::string answered = co_await take_to_end(s);
      EXPECT_EQ(answered, "");
      const auto ended = co_await wait_for_line("stream ended");
      EXPECT_EQ(ended, std::vector<std::string>{c.line});
    }
    co_return 0;
  });
}

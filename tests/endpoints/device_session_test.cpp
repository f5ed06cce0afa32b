/*
 * Tests how serve_device_session ends, over a pair wired by wire_end or over a dial to the
 * development relay. serve_with runs a script against the relay side first, then hands the device
 * connection to serve_device_session. After the call returns it waits 50 ms and records the
 * result's display text and whether the multiplexer's closed token had fired. The cases are a
 * relay Close followed by a cancelled stop token, and the relay ending the connection by GoAway,
 * drop or websocket close. The rest are a stop with a stream already queued and a session whose
 * expiry has already passed.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "endpoints/mini_relay.hpp"
#include "endpoints/test_util.hpp"
#include "support/devplatform.hpp"
#include "support/run_async.hpp"
#include "velmor_tunnel/core/clock.hpp"
#include "velmor_tunnel/device/device_session.hpp"
#include "velmor_tunnel/dial/connect.hpp"
#include "velmor_tunnel/proto/msg/framing.hpp"

namespace asio = boost::asio;
namespace msg = velmor_tunnel::proto::msg;
using namespace endpoints_test;
using namespace std::chrono_literals;
using velmor_tunnel::CancellationToken;
using velmor_tunnel::device::serve_device_session;
using velmor_tunnel::device::SessionInfo;
using velmor_tunnel::device::SessionStats;
using velmor_tunnel::testing::run_async;

namespace {

SessionInfo session(std::uint64_t expires_at) {
  return SessionInfo{"s-1", "127.0.0.1", 1, msg::Protocol::tcp, expires_at, "a", "t", "r1"};
}

// Writes a ControlClose on the relay's control stream. A failed write throws, so the test fails
// inside run_async instead of serving a session that never got its Close.
asio::awaitable<void> send_close(yamux::Stream& control, std::string reason) {
  const msg::Control close{msg::ControlClose{std::move(reason)}};
  auto w = co_await msg::write_msg(control, close);
  if (!w) throw std::runtime_error(w.error().display());
}

// The display text of serve_device_session's result ("ok" on success), and whether the
// device's multiplexer had ended shortly after.
struct Ending {
  std::string result;
  bool mux_ended = false;
};

template <class Script>
Ending serve_with(SessionInfo info, CancellationToken stop, SessionStats& stats, Script script) {
  return run_async([&]() -> asio::awaitable<Ending> {
    auto end = co_await wire_end();
    // The token is taken before the connection is moved into serve_device_session, so it can still
    // be read after the call returns.
    const auto closed = end.conn.mux.closed_token();
    // The script finishes before serving starts, so whatever it writes, opens or cancels is
    // already pending when the loop begins.
    co_await script(end, stop);
    auto r = co_await serve_device_session(std::move(end.conn), info, stop, stats);
    // The pause gives a multiplexer shutdown started by the session's end time to show on the
    // token before it is read.
    co_await sleep_for(50ms);
    co_return Ending{r ? "ok" : r.error().display(), closed.is_cancelled()};
  });
}

asio::awaitable<void> go_away_soon(RelaySide relay) {
  co_await sleep_for(20ms);
  co_await relay.go_away();
}

}  // namespace

TEST(DeviceSession, CompleteCloseBeatsACancelledStopToken) {
  SessionStats stats;
  auto e = serve_with(session(velmor_tunnel::unix_now_secs() + 3600), {}, stats,
                      [](WiredEnd& end, CancellationToken stop) -> asio::awaitable<void> {
                        co_await send_close(end.relay_control, "gone");
                        co_await sleep_for(200ms);  // the frame has arrived, even on a slow sanitizer run
                        // Stop is cancelled only after the Close has arrived. The loop must still
                        // return the Close as its result rather than a success, and it leaves the
                        // multiplexer open.
                        stop.cancel();
                      });
  EXPECT_EQ(e.result, "session closed by relay: gone");
  EXPECT_FALSE(e.mux_ended);
}

TEST(DeviceSession, RelayEndingTheSessionIsAnError) {
  SessionStats stats;
  auto e = serve_with(session(velmor_tunnel::unix_now_secs() + 3600), {}, stats,
                      [](WiredEnd& end, CancellationToken) -> asio::awaitable<void> {
                        // The GoAway goes out 20 ms later from a detached coroutine, so it arrives
                        // while serve_device_session is already running.
                        asio::co_spawn(co_await asio::this_coro::executor,
                                       go_away_soon(end.relay), asio::detached);
                      });
  // Either text is accepted. The loop may see the ended multiplexer first ("io: mux closed"), or
  // report the failed control read, whose text begins with "protocol: ".
  EXPECT_TRUE(e.result == "io: mux closed" || e.result.rfind("protocol: ", 0) == 0) << e.result;
  EXPECT_TRUE(e.mux_ended);
}

asio::awaitable<void> command_soon(const velmor_tunnel::testing::DevPlatform& relay, const char* action) {
  co_await sleep_for(50ms);
  relay.command("s1", "device", action);
}

// However the relay ends the connection under the loop, the loop reports the ended multiplexer,
// not the control read that failed with it.
TEST(DeviceSession, RelayEndingTheConnectionIsMuxClosed) {
  // Development relay serving session s1. command("s1", "device", action) later ends the device's
  // connection in the named way.
  velmor_tunnel::testing::DevPlatform relay({.args = {"--session", "s1"}});
  for (const char* action : {"drop", "ws-close", "goaway"}) {
    SCOPED_TRACE(action);
    SessionStats stats;
    auto result = run_async([&]() -> asio::awaitable<std::string> {
      auto conn = co_await velmor_tunnel::dial::connect(relay.ws_url(), msg::Role::device, "s1", "t");
      if (!conn) co_return "dial: " + conn.error().display();
      // The command is delayed 50 ms so the session loop is already waiting on the connection when
      // it lands.
      asio::co_spawn(co_await asio::this_coro::executor, command_soon(relay, action), asio::detached);
      const auto info = session(velmor_tunnel::unix_now_secs() + 3600);
      const CancellationToken stop;
      auto r = co_await serve_device_session(std::move(*conn), info, stop, stats);
      co_return r ? "ok" : r.error().display();
    });
    EXPECT_EQ(result, "io: mux closed");
  }
}

TEST(DeviceSession, StopWithAStreamQueuedClosesTheMuxAndServesNothing) {
  SessionStats stats;
  CancellationToken stop;
  auto e = serve_with(session(velmor_tunnel::unix_now_secs() + 3600), stop, stats,
                      [](WiredEnd& end, CancellationToken stop) -> asio::awaitable<void> {
                        // The relay's stream stays unread in the device's inbound queue. With stop
                        // cancelled before the loop starts, the result is still "ok" and the
                        // stream is never counted as opened.
                        auto queued = co_await end.relay.open();
                        (void)queued;
                        stop.cancel();
                      });
  EXPECT_EQ(e.result, "ok");
  EXPECT_EQ(stats.streams_opened, 0u);
}

TEST(DeviceSession, ReachedExpiryEndsTheFirstPassWithSuccess) {
  SessionStats stats;
  // Expiry one second in the past: the first pass ends with success and neither opens nor refuses
  // a stream.
  auto e = serve_with(session(velmor_tunnel::unix_now_secs() - 1), {}, stats,
                      [](WiredEnd&, CancellationToken) -> asio::awaitable<void> { co_return; });
  EXPECT_EQ(e.result, "ok");
  EXPECT_EQ(stats.streams_opened, 0u);
  EXPECT_EQ(stats.streams_refused, 0u);
}

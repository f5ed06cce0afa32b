/*
 * Tests run_local_proxy against the in-process relay: a listener on a free loopback port, a
 * RelayClient built over a wired end's control stream and mux, and a detached task that connects
 * to the listener as a local user would. One case bridges the client end to a device session
 * pinned to another target, so the open is refused, and then the relay sends GoAway. The other
 * holds the Open unanswered and ends the wait with either the stop token or GoAway. Both check
 * what run_local_proxy returns, and the first also checks the logged warning.
 */
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "endpoints/loopback.hpp"
#include "endpoints/mini_relay.hpp"
#include "endpoints/test_util.hpp"
#include "support/run_async.hpp"
#include "velmor_tunnel/client/local_proxy.hpp"
#include "velmor_tunnel/core/clock.hpp"
#include "velmor_tunnel/device/device_session.hpp"

namespace asio = boost::asio;
namespace msg = velmor_tunnel::proto::msg;
using namespace endpoints_test;
using namespace std::chrono_literals;
using asio::ip::tcp;
using velmor_tunnel::CancellationToken;
using velmor_tunnel::client::RelayClient;
using velmor_tunnel::client::run_local_proxy;
using velmor_tunnel::device::SessionInfo;
using velmor_tunnel::device::SessionStats;
using velmor_tunnel::testing::capture_sink;
using velmor_tunnel::testing::run_async;

namespace {

// Runs one device session to its end and drops its result; the stats object lives only in this
// frame, so nothing here inspects it.
asio::awaitable<void> serve_device(velmor_tunnel::dial::RelayConnection conn, SessionInfo info,
                                   CancellationToken stop) {
  SessionStats stats;
  auto r = co_await velmor_tunnel::device::serve_device_session(std::move(conn), info, stop, stats);
  (void)r;
}

// A device end pinned to 127.0.0.1:1, a client end that asks for another target, and the
// relay between them; returns what run_local_proxy returned.
std::string proxy_refused_then_relay_drops() {
  return run_async([]() -> asio::awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    auto client_end = co_await wire_end();
    auto device_end = co_await wire_end();
    asio::co_spawn(ex, bridge(client_end.relay, device_end.relay), asio::detached);
    CancellationToken device_stop;
    SessionInfo pinned{"s-1", "127.0.0.1", 1, msg::Protocol::tcp, velmor_tunnel::unix_now_secs() + 60, "a", "t", "r1"};
    asio::co_spawn(ex, serve_device(std::move(device_end.conn), pinned, device_stop), asio::detached);

    RelayClient client{"127.0.0.2", 1, msg::Protocol::tcp, std::move(client_end.conn.control_stream),
                       client_end.conn.mux};
    // Port 0 takes any free port, and the bound endpoint is read back so the connecting task knows
    // where to go.
    tcp::acceptor listener(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto at = listener.local_endpoint();
    // The copy shares the relay state, so the detached task can still send GoAway after this frame
    // has moved on.
    auto relay_side = client_end.relay;
    asio::co_spawn(ex, [at, relay_side]() mutable -> asio::awaitable<void> {
      tcp::socket s(co_await asio::this_coro::executor);
      co_await s.async_connect(at, asio::use_awaitable);
      auto got = co_await read_to_end(s);  // the proxy closes a refused connection
      (void)got;
      // GoAway waits until the warning is logged, so the log assertion cannot race against the
      // loop ending first.
      co_await wait_for_line("open failed: ");
      co_await relay_side.go_away();  // the relay ends the client's connection
    }, asio::detached);

    // A fresh token is never cancelled, so only the relay ending the connection can stop this
    // loop.
    auto r = co_await run_local_proxy(std::move(listener), client, CancellationToken{});
    device_stop.cancel();
    // The result is "ok" on success and the error's display text otherwise, which is what the test
    // compares.
    co_return r ? std::string("ok") : r.error().display();
  });
}

// A relay that takes the stream and its Open and holds it unanswered for 3 s; once the Open is in,
// either the stop token fires or the relay ends the connection. Returns what run_local_proxy
// returned and how long after that it did.
std::pair<std::string, std::chrono::milliseconds> proxy_with_unanswered_open(bool relay_ends) {
  return run_async([relay_ends]() -> asio::awaitable<std::pair<std::string, std::chrono::milliseconds>> {
    auto ex = co_await asio::this_coro::executor;
    auto end = co_await wire_end();
    RelayClient client{"127.0.0.1", 22, msg::Protocol::tcp, std::move(end.conn.control_stream), end.conn.mux};
    tcp::acceptor listener(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto at = listener.local_endpoint();
    CancellationToken stop;
    // Shared between the relay task and this frame; it is set once the Open has been read, and the
    // return delay is measured from it.
    auto fired_at = std::make_shared<std::chrono::steady_clock::time_point>();
    asio::co_spawn(ex, [at]() -> asio::awaitable<void> {
      tcp::socket s(co_await asio::this_coro::executor);
      co_await s.async_connect(at, asio::use_awaitable);
      auto got = co_await read_to_end(s);
      (void)got;
    }, asio::detached);
    auto relay = end.relay;
    asio::co_spawn(ex, [relay, stop, relay_ends, fired_at]() mutable -> asio::awaitable<void> {
      // Takes the stream the proxy opened for the accepted connection and reads up to 64 bytes of
      // its Open, never answering.
      auto stream = co_await relay.accept();
      std::array<std::byte, 64> open;
      auto n = co_await stream.read_some(open);
      (void)n;
      *fired_at = std::chrono::steady_clock::now();
      if (relay_ends) {
        co_await relay.go_away();
      } else {
        stop.cancel();
      }
      // Holding the stream for 3 s means that a return under 1 s can only come from the stop or
      // the GoAway, not from the stream closing.
      co_await sleep_for(3s);
    }, asio::detached);

    auto r = co_await run_local_proxy(std::move(listener), client, stop);
    const auto after = std::chrono::steady_clock::now() - *fired_at;
    co_return std::pair{r ? std::string("ok") : r.error().display(),
                        std::chrono::duration_cast<std::chrono::milliseconds>(after)};
  });
}

}  // namespace

TEST(LocalProxy, PendingHandshakeEndsOnTheStopOrTheRelaysEnd) {
  struct Case {
    bool relay_ends;
    std::string result;
  };
  // A stop ends the loop cleanly with "ok"; the relay ending it surfaces as the session-closed
  // error.
  for (const auto& c : {Case{false, "ok"}, Case{true, "session closed by relay: relay connection dropped"}}) {
    SCOPED_TRACE(c.relay_ends ? "relay ends" : "stop");
    auto [result, after] = proxy_with_unanswered_open(c.relay_ends);
    EXPECT_EQ(result, c.result);
    // This bound is well below the 3 s the relay holds the Open, which proves the pending
    // handshake was abandoned.
    EXPECT_LT(after, 1s);
  }
}

TEST(LocalProxy, RefusedTargetIsLoggedAndTheRelayEndingStopsTheLoop) {
  // Clearing the sink first makes the line counts below cover only this run.
  capture_sink().clear();
  EXPECT_EQ(proxy_refused_then_relay_drops(), "session closed by relay: relay connection dropped");
  auto warn = lines_with("open failed: ");
  ASSERT_EQ(warn.size(), 1u);
  // rfind at position 0 is a prefix test, since the peer's port is ephemeral and only the text
  // before it is fixed.
  EXPECT_EQ(warn[0].rfind("WARN velmor_tunnel::client: open failed: relay refused: "
                          "target not permitted for this session peer=127.0.0.1:", 0), 0u)
      << warn[0];
  EXPECT_EQ(lines_with("local proxy listening").size(), 1u);
}

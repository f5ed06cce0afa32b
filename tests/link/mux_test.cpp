#include <gtest/gtest.h>

#include "link_fixture.hpp"
#include "support/capture_sink.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "velmor_tunnel/mux/inbound_queue.hpp"

namespace velmor_tunnel::testing {
namespace {

namespace asio = boost::asio;

mux::yamux::Config quick_config() {
  mux::yamux::Config c;
  c.keep_alive_interval = 100ms;
  c.ping_answer_limit = 100ms;
  c.go_away_wait = 300ms;
  return c;
}

asio::awaitable<dial::RelayConnection> dial_ok(const DevPlatform& relay, Role role,
                                               mux::yamux::Config config = {}) {
  auto r = co_await dial::connect(relay.ws_url(), role, "s1", "t", {.mux = config});
  if (!r) throw std::runtime_error(r.error().display());
  co_return std::move(*r);
}

std::chrono::milliseconds since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t);
}

asio::awaitable<void> receive_holding(mux::InboundReceiver inbound, [[maybe_unused]] std::shared_ptr<int> held) {
  co_await inbound.receive();
}

// A receive still waiting when its context shuts down is freed with the context, and the
// queue can still be closed afterwards.
TEST(InboundQueue, ContextShutDownDuringAReceiveFreesTheReceiver) {
  auto queue = std::make_shared<mux::detail::InboundQueue>();
  std::weak_ptr<int> gone;
  {
    asio::io_context ctx;
    auto held = std::make_shared<int>(1);
    gone = held;
    asio::co_spawn(ctx, receive_holding(mux::InboundReceiver(queue), std::move(held)), asio::detached);
    ctx.poll();
    EXPECT_FALSE(gone.expired());
  }
  EXPECT_TRUE(gone.expired());
  EXPECT_TRUE(queue->receiver_gone);
  queue->close_sender();
}

TEST(MuxHandle, EndedSessionRefusesOpensAndReturnsAtOnce) {
  DevPlatform relay;
  relay.add_session("s1");
  run_async([&]() -> asio::awaitable<void> {
    auto conn = co_await dial_ok(relay, Role::device);
    EXPECT_FALSE(conn.mux.closed_token().is_cancelled());
    relay.command("s1", "device", "drop");
    co_await conn.mux.closed();
    auto s = co_await conn.mux.open();
    EXPECT_FALSE(s);
    if (!s) {
      EXPECT_EQ(s.error().display(), "mux: Session shutdown");
    }
    co_await conn.mux.close();   // returns at once
    co_await conn.mux.closed();  // completes at once
    auto inbound = co_await conn.inbound.receive();
    EXPECT_FALSE(inbound);  // the queue has ended
    EXPECT_TRUE(conn.inbound.is_ended());
  });
}

TEST(MuxHandle, CloseEndsWhenTheRelayAnswersGoAway) {
  DevPlatform relay;
  relay.add_session("s1");
  run_async([&]() -> asio::awaitable<void> {
    auto conn = co_await dial_ok(relay, Role::device);
    auto start = std::chrono::steady_clock::now();
    co_await conn.mux.close();
    co_await conn.mux.closed();
    EXPECT_LT(since(start), 5000ms);  // long before the 10 s wait
  });
  EXPECT_EQ(relay_connection(relay, 1)["go_aways"], 1);
}

TEST(MuxHandle, CloseWithoutAnAnswerEndsAfterTheGoAwayWait) {
  DevPlatform relay({.args = {"--session", "s1", "--ignore-go-away"}});
  run_async([&]() -> asio::awaitable<void> {
    auto conn = co_await dial_ok(relay, Role::device, quick_config());
    auto start = std::chrono::steady_clock::now();
    co_await conn.mux.close();
    EXPECT_FALSE(conn.mux.closed_token().is_cancelled());  // acknowledged before the end
    co_await conn.mux.closed();
    EXPECT_GE(since(start), 250ms);
  });
}

TEST(MuxHandle, RelayGoAwayEndsTheSession) {
  DevPlatform relay;
  relay.add_session("s1");
  run_async([&]() -> asio::awaitable<void> {
    auto conn = co_await dial_ok(relay, Role::device);
    relay.command("s1", "device", "goaway");
    co_await conn.mux.closed();
    auto s = co_await conn.mux.open();
    EXPECT_TRUE(!s && s.error().display() == "mux: Session shutdown");
  });
}

TEST(MuxHandle, DroppedReceiverEndsTheSessionAtTheRelaysFirstStream) {
  DevPlatform relay;
  relay.add_session("s1");
  run_async([&]() -> asio::awaitable<void> {
    auto device = co_await dial_ok(relay, Role::device);
    auto client = co_await dial_ok(relay, Role::client);
    { auto gone = std::move(client.inbound); }
    // Still running: an open succeeds and the session stays up.
    auto s = co_await client.mux.open();
    EXPECT_TRUE(s);
    EXPECT_FALSE(client.mux.closed_token().is_cancelled());
    relay.command("s1", "client", "open");
    co_await client.mux.closed();
    co_await device.mux.close();
  });
}

TEST(MuxHandle, FullInboundQueueHoldsTheConnectionStill) {
  DevPlatform relay({.args = {"--session", "s1"}});
  run_async([&]() -> asio::awaitable<void> {
    auto conn = co_await dial_ok(relay, Role::device, quick_config());
    relay.command("s1", "device", "open", R"({"count":17})");
    auto pings = [&] { return relay_connection(relay, 1)["pings"].get<int>(); };
    // Once the driver holds the 17th stream nothing moves, pings included. The streams may
    // take a while to arrive under load, so wait for a 400 ms window without a ping.
    int stalled = pings();
    bool still = false;
    for (int i = 0; i < 50 && !still; ++i) {
      stalled = pings();
      co_await nap(400ms);
      still = pings() == stalled;
    }
    EXPECT_TRUE(still);
    EXPECT_FALSE(conn.mux.closed_token().is_cancelled());

    auto first = conn.inbound.try_receive();
    EXPECT_TRUE(first);
    const bool pinged = co_await eventually_async([&] { return pings() > stalled; });
    EXPECT_TRUE(pinged);
    int taken = 1;
    const bool all_taken = co_await eventually_async([&] {
      while (conn.inbound.try_receive()) ++taken;
      return taken == 17;
    });
    EXPECT_TRUE(all_taken);
    co_await conn.mux.close();
  });
}

// Nobody takes the streams and the driver waits for room with the 17th: the stall stays (no
// ping goes out), but a close gets through, sends its GoAway and ends the session in the wait.
TEST(MuxHandle, CloseEndsASessionStalledByAFullInboundQueue) {
  DevPlatform relay({.args = {"--session", "s1"}});
  run_async([&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto conn = co_await dial_ok(relay, Role::device, quick_config());
    relay.command("s1", "device", "open", R"({"count":17})");
    std::this_thread::sleep_for(400ms);
    const int pings = relay_connection(relay, 1)["pings"].get<int>();
    auto nap = []() -> asio::awaitable<void> {
      asio::steady_timer t(co_await asio::this_coro::executor, 3000ms);
      co_await t.async_wait(asio::use_awaitable);
    };
    auto start = std::chrono::steady_clock::now();
    auto closing = co_await (conn.mux.close() || nap());
    EXPECT_EQ(closing.index(), 0u) << "close() did not return";
    auto ended = co_await (conn.mux.closed() || nap());
    EXPECT_EQ(ended.index(), 0u) << "the session did not end";
    EXPECT_LT(since(start), 2000ms);
    EXPECT_EQ(relay_connection(relay, 1)["pings"].get<int>(), pings);
  });
  EXPECT_TRUE(eventually([&] { return relay_connection(relay, 1)["go_aways"] == 1; }));
}

TEST(MuxHandle, CancelledReceiveLosesNoStream) {
  DevPlatform relay;
  relay.add_session("s1");
  run_async([&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto conn = co_await dial_ok(relay, Role::device);
    auto nap = []() -> asio::awaitable<void> {
      asio::steady_timer t(co_await asio::this_coro::executor, 50ms);
      co_await t.async_wait(asio::use_awaitable);
    };
    auto raced = co_await (conn.inbound.receive() || nap());
    EXPECT_EQ(raced.index(), 1u);  // nothing arrived; the receive was cancelled
    relay.command("s1", "device", "open", R"({"data_hex":"6869"})");
    auto s = co_await conn.inbound.receive();
    EXPECT_TRUE(s);
    if (!s) co_return;
    EXPECT_EQ(s->id() % 2, 0u);  // the relay's ids are even
    std::string got(2, '\0');
    EXPECT_TRUE(co_await read_exact(*s, std::as_writable_bytes(std::span(got))));
    EXPECT_EQ(got, "hi");
    co_await conn.mux.close();
  });
}

TEST(MuxHandle, UnansweredPingsEndTheSessionWithADebugEvent) {
  DevPlatform relay({.args = {"--session", "s1", "--mute-pings"}});
  capture_sink().clear();
  run_async([&]() -> asio::awaitable<void> {
    auto conn = co_await dial_ok(relay, Role::device, quick_config());
    co_await conn.mux.closed();
  });
  std::vector<std::string> errors;
  for (const auto& e : capture_sink().events()) {
    if (e.target == "velmor_tunnel::mux") errors.push_back(to_line(e));
  }
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("DEBUG velmor_tunnel::mux: yamux session error: ")) << errors[0];
}

TEST(MuxHandle, RelayCloseIsAQuietEnd) {
  DevPlatform relay;
  relay.add_session("s1");
  capture_sink().clear();
  run_async([&]() -> asio::awaitable<void> {
    auto conn = co_await dial_ok(relay, Role::device);
    relay.command("s1", "device", "ws-close");
    co_await conn.mux.closed();
    std::byte b[1];
    auto r = co_await conn.control_stream.read_some(b);
    EXPECT_TRUE(!r || *r == 0);
  });
  for (const auto& e : capture_sink().events()) EXPECT_NE(e.target, "velmor_tunnel::mux") << to_line(e);
}

}  // namespace
}  // namespace velmor_tunnel::testing

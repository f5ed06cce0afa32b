#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/devplatform.hpp"
#include "support/run_async.hpp"
#include "test_util.hpp"
#include "velmor_tunnel/client/relay_client.hpp"
#include "velmor_tunnel/dial/connect.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using velmor_tunnel::client::connect_relay;
using velmor_tunnel::client::ConnectRetry;
using velmor_tunnel::proto::msg::Protocol;
using velmor_tunnel::proto::msg::Role;
using velmor_tunnel::testing::DevPlatform;
using velmor_tunnel::testing::DevPlatformOptions;
using velmor_tunnel::testing::run_async;

namespace {

using Millis = std::chrono::milliseconds;

struct Outcome {
  std::string result;  // "ok" or the error's display text
  Millis took;
};

// Dials as the client end; when device_after is set, a device end joins the session that long
// after the client started.
Outcome dial_client(const DevPlatform& relay, ConnectRetry retry, std::optional<Millis> device_after = {}) {
  const auto start = std::chrono::steady_clock::now();
  auto text = run_async([&]() -> asio::awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    std::optional<velmor_tunnel::dial::RelayConnection> device;
    if (device_after) {
      asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor, *device_after);
        co_await t.async_wait(asio::use_awaitable);
        auto d = co_await velmor_tunnel::dial::connect(relay.ws_url(), Role::device, "s1", "dev-token");
        if (d) device.emplace(std::move(*d));
      }, asio::detached);
    }
    auto r = co_await connect_relay(relay.ws_url(), "s1", "user-token", "127.0.0.1", 22, Protocol::tcp, retry);
    std::string out = r ? "ok" : r.error().display();
    if (r) co_await r->close();
    if (device) co_await device->mux.close();
    co_return out;
  });
  return {text, std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now() - start)};
}

}  // namespace

TEST(ConnectRelay, RetriesWhileTheDeviceEndIsAbsentThenSucceeds) {
  DevPlatform relay(DevPlatformOptions{{"--session", "s1"}});
  auto o = dial_client(relay, ConnectRetry{5000ms, 100ms}, 600ms);
  EXPECT_EQ(o.result, "ok");
  EXPECT_GE(o.took, 600ms);
}

TEST(ConnectRelay, TemporaryRefusalsAreRetriedOnlyUntilTheDeadline) {
  DevPlatform relay(DevPlatformOptions{{"--session", "s1"}});
  auto o = dial_client(relay, ConnectRetry{700ms, 100ms});
  EXPECT_EQ(o.result, "relay refused: not connected");
  EXPECT_GE(o.took, 700ms);
  EXPECT_LT(o.took, 5000ms);
}

TEST(ConnectRelay, OtherRefusalsAreReturnedAtOnce) {
  // Case-sensitive: "Unknown Session" is not the temporary "unknown session".
  for (const char* reason : {"Unknown Session", "token rejected"}) {
    DevPlatform relay(DevPlatformOptions{{"--session", "s1", "--refuse", reason}});
    auto o = dial_client(relay, ConnectRetry{5000ms, 1000ms});
    EXPECT_EQ(o.result, std::string("relay refused: ") + reason);
    EXPECT_LT(o.took, 900ms) << reason;
  }
}

TEST(ConnectRelay, ReasonsContainingATemporaryRefusalAreRetried) {
  DevPlatform relay(DevPlatformOptions{{"--session", "s1", "--refuse", "session: unknown session, try later",
                                        "--refuse-count", "2"}});
  // After two refusals the relay answers "not connected" until a device end joins; the device
  // end joins late enough that the refusals have gone to the client even on a slow run.
  auto o = dial_client(relay, ConnectRetry{15000ms, 100ms}, 2000ms);
  EXPECT_EQ(o.result, "ok");
}

// The relay playing the device end (`--answer-open`): a client is admitted with no device end,
// every stream's Open gets an OK OpenAck, then the bytes come back (echo) or are dropped
// (discard). More streams at once than a device end would take (64).
TEST(ConnectRelay, AnsweringRelayServesEveryStreamItself) {
  struct Case {
    const char* mode;
    bool echoed;
  };
  for (const Case c : {Case{"echo", true}, Case{"discard", false}}) {
    DevPlatform relay(DevPlatformOptions{{"--session", "s1", "--answer-open", c.mode}});
    auto got = run_async([&]() -> asio::awaitable<std::vector<std::string>> {
      auto r = co_await connect_relay(relay.ws_url(), "s1", "user-token", "127.0.0.1", 22, Protocol::tcp,
                                      ConnectRetry{0ms, 100ms});
      if (!r) co_return std::vector<std::string>{r.error().display()};
      std::vector<velmor_tunnel::mux::MuxStream> streams;
      for (int i = 0; i < 100; ++i) {
        auto s = co_await velmor_tunnel::client::open_remote_stream(*r);
        if (!s) co_return std::vector<std::string>{s.error().display()};
        streams.push_back(std::move(*s));
      }
      std::vector<std::string> out;
      for (std::size_t i = 0; i < streams.size(); ++i) {
        const std::string text = "stream " + std::to_string(i);
        co_await endpoints_test::put(streams[i], text);
        (void)co_await streams[i].shutdown_write();
      }
      for (auto& s : streams) {
        auto text = co_await endpoints_test::take_to_end(s);
        out.push_back(text);
      }
      co_await r->close();
      co_return out;
    });
    ASSERT_EQ(got.size(), 100u) << c.mode << ": " << (got.empty() ? "" : got.front());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i], c.echoed ? "stream " + std::to_string(i) : "") << c.mode;
    }
  }
}

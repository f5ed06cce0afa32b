/*
 * Tests the CLI runner's helpers. ssh_open_args turns ssh options into open-flow arguments.
 * device_session_info turns a device record and a target into session info with an absolute
 * expiry. The device token provider is checked, and device_reconnect_loop is driven by a provider
 * that fails once and cancels the stop token. Log lines are read back from the shared capture
 * sink, which each loop test clears first.
 */
#include <gtest/gtest.h>

#include "app/runner.hpp"
#include "support/capture_sink.hpp"
#include "support/run_async.hpp"
#include "velmor_tunnel/device/device_loop.hpp"

using namespace velmor_tunnel;
using app::Device;

namespace {

TEST(Runner, SshRunsTheOpenFlowInCliModeOnAFreeLoopbackPort) {
  app::Ssh ssh;
  ssh.device = "dev";
  ssh.tunnel = "t";
  ssh.port = 2200;
  ssh.ttl = 5;
  ssh.ssh_args = {"-v"};
  ssh.auth.profile = "work";
  const auto a = app::ssh_open_args(ssh);
  EXPECT_EQ(a.device, "dev");
  EXPECT_EQ(a.tunnel, "t");
  EXPECT_EQ(a.mode, app::TunnelMode::cli);
  EXPECT_EQ(a.listen, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  EXPECT_EQ(a.port, 2200);
  EXPECT_TRUE(a.ssh);
  EXPECT_EQ(a.ssh_args, std::vector<std::string>{"-v"});
  EXPECT_TRUE(a.allow_ips.empty());
  // ssh mode sets no allowed IPs and no auto knock. The ttl is passed on in seconds, and ttl_ms
  // stays unset.
  EXPECT_FALSE(a.auto_knock);
  EXPECT_EQ(a.ttl, 5u);
  EXPECT_EQ(a.ttl_ms, std::nullopt);
  EXPECT_EQ(a.auth.profile, "work");
}

TEST(Runner, DeviceSessionInfo) {
  Device d;
  d.session_id = "s1";
  d.agent_id = "agent";
  d.tunnel_id = "tunnel";
  d.protocol = proto::msg::Protocol::http;
  // ttl_ms is rounded up to whole seconds and added to the given now (1000). For example, 999 ms
  // gives 1000+1, 1001 ms gives 1000+2, and 0 gives 1000.
  const std::pair<std::uint64_t, std::uint64_t> ttl_to_secs[] = {
      {0, 0}, {1, 1}, {999, 1}, {1000, 1}, {1001, 2}, {1500, 2}, {900000, 900}};
  for (const auto& [ttl_ms, secs] : ttl_to_secs) {
    d.ttl_ms = ttl_ms;
    EXPECT_EQ(app::device_session_info(d, {"h", 22}, 1000).expires_at, 1000 + secs) << ttl_ms;
  }
  // The addition saturates: a huge ttl added to UINT64_MAX-5 gives UINT64_MAX instead of wrapping.
  d.ttl_ms = UINT64_MAX;
  EXPECT_EQ(app::device_session_info(d, {"h", 22}, UINT64_MAX - 5).expires_at, UINT64_MAX);
  const auto info = app::device_session_info(d, {"::1", 8080}, 7);
  EXPECT_EQ(info.session_id, "s1");
  EXPECT_EQ(info.relay_id, "r1");
  EXPECT_EQ(info.agent_id, "agent");
  EXPECT_EQ(info.tunnel_id, "tunnel");
  EXPECT_EQ(info.target_host, "::1");
  EXPECT_EQ(info.target_port, 8080);
  EXPECT_EQ(info.protocol, proto::msg::Protocol::http);
}

TEST(DeviceTokenProvider, HandsOutTheTokenEveryTime) {
  auto p = device::device_token_provider("tok");
  // The provider returns the same token on every call, not just the first.
  EXPECT_EQ(*p->token(), "tok");
  EXPECT_EQ(*p->token(), "tok");
}

// Fails once and presses Ctrl-C at the same moment: the loop counts the failure, and the stop
// token ends the backoff wait at once, with no dial.
class FailingProvider final : public device::TokenProvider {
 public:
  explicit FailingProvider(CancellationToken stop) : stop_(std::move(stop)) {}
  Result<std::string, std::string> token() override {
    // calls counts how many times the loop asked for a token. The tests check it is 1 after a
    // failure and 0 when the session had already expired.
    ++calls;
    stop_.cancel();
    return unexpected(std::string("no token yet"));
  }
  int calls = 0;

 private:
  CancellationToken stop_;
};

TEST(DeviceReconnectLoop, TokenFailureIsLoggedCountedAndWaitedOn) {
  auto& sink = velmor_tunnel::testing::capture_sink();
  sink.clear();
  CancellationToken stop;
  auto provider = std::make_shared<FailingProvider>(stop);
  device::SessionInfo info;
  info.session_id = "s9";
  // An expiry of UINT64_MAX keeps the session from ever counting as expired, so the loop reaches
  // the token request.
  info.expires_at = UINT64_MAX;
  auto stats = velmor_tunnel::testing::run_async([&] { return device::device_reconnect_loop("ws://127.0.0.1:9/relay", provider, info, stop); });
  ASSERT_TRUE(stats);
  // One failed token request counts as one reconnect, and the provider is asked only once because
  // the stop token is already cancelled.
  EXPECT_EQ(stats->reconnects, 1u);
  EXPECT_EQ(provider->calls, 1);
  EXPECT_EQ(sink.lines(), std::vector<std::string>{"WARN velmor_tunnel::device: device token unavailable: no token yet sid=s9"});
}

TEST(DeviceReconnectLoop, ExpiredSessionEndsBeforeAskingForAToken) {
  auto& sink = velmor_tunnel::testing::capture_sink();
  sink.clear();
  CancellationToken stop;
  auto provider = std::make_shared<FailingProvider>(stop);
  device::SessionInfo info;
  info.session_id = "s9";
  // An expires_at of 0 is already past, so the loop stops before calling token(). All stats stay
  // at zero, and only the expiry line is logged.
  info.expires_at = 0;
  auto stats = velmor_tunnel::testing::run_async([&] { return device::device_reconnect_loop("ws://127.0.0.1:9/relay", provider, info, stop); });
  ASSERT_TRUE(stats);
  EXPECT_EQ(device::debug_string(*stats), "SessionStats { streams_opened: 0, streams_refused: 0, reconnects: 0 }");
  EXPECT_EQ(provider->calls, 0);
  EXPECT_EQ(sink.lines(), std::vector<std::string>{"INFO velmor_tunnel::device: session expired sid=s9"});
}

}  // namespace

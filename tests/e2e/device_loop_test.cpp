// The device subcommand's reconnect loop against the development relay.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>

#include "echo_server.hpp"
#include "program.hpp"
#include "support/devplatform.hpp"
#include "support/scripted_relay.hpp"

using namespace velmor_tunnel::e2e;
using velmor_tunnel::testing::DevPlatform;
using velmor_tunnel::testing::ScriptedRelay;
using Clock = std::chrono::steady_clock;

namespace {

// Info level makes the loop's INFO and WARN lines appear on standard error, and NO_COLOR keeps
// them plain so they can be matched as text; the device token comes from the environment, not the
// arguments.
const Env LOGS = {{"VELMOR_LOG", "info"}, {"NO_COLOR", "1"}, {"TUNNEL_DEVICE_TOKEN", "device-token"}};

// The target value sits at index 6, where BadTargetFailsBeforeAnything overwrites it; extra
// options from more always go after it.
std::vector<std::string> device_args(const std::string& relay_url, std::vector<std::string> more = {}) {
  std::vector<std::string> a{"device", "--relay-url", relay_url, "--session-id", "s1", "--target", "127.0.0.1:22"};
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

// free_port binds and then closes the port, so a dial to this URL finds no listener and is
// refused.
std::string unreachable_url() { return "ws://127.0.0.1:" + std::to_string(free_port()) + "/relay"; }

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  // Each search restarts one character past the last hit, so overlapping occurrences are counted
  // too.
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Waits until text has appeared n times on standard error.
bool wait_count(Program& p, const std::string& text, std::size_t n,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = Clock::now() + timeout;
  // Rereads the program's standard error every 2 ms until the text appears n times; returns false
  // once the deadline has passed without that.
  while (count(p.err(), text) < n) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

TEST(DeviceLoop, ZeroTtlExpiresBeforeAnyDial) {
  // With a TTL of 0 the session expires before the first dial, so no connect failure is logged and
  // every counter stays at zero.
  const auto o = run(device_args(unreachable_url(), {"--ttl-ms", "0"}), LOGS);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "");
  EXPECT_NE(o.err.find(" INFO velmor_tunnel::device: session expired sid=s1\n"), std::string::npos) << o.err;
  EXPECT_EQ(o.err.find("connect failed"), std::string::npos);
  const std::string end = "session ended: SessionStats { streams_opened: 0, streams_refused: 0, reconnects: 0 }\n";
  // Only the tail is compared: the stats line must be the last thing written.
  EXPECT_EQ(o.err.substr(o.err.size() - end.size()), end);
}

TEST(DeviceLoop, BadTargetFailsBeforeAnything) {
  auto args = device_args(unreachable_url());
  // Index 6 is the value of --target; without a port it fails with status 1, and the error is the
  // whole of standard error, so no log line came first.
  args[6] = "no-port";
  const auto o = run(args, LOGS);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "Error: target must be host:port\n");
}

TEST(DeviceLoop, RefusedHelloEndsTheRunWithoutRetry) {
  // A refused hello is final: the run ends with status 1 and the relay's reason, without a
  // reconnect.
  DevPlatform relay({{"--refuse", "device not allowed"}});
  const auto o = run(device_args(relay.ws_url()), LOGS);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "Error: relay refused: device not allowed\n");
}

TEST(DeviceLoop, RelayCloseEndsTheRunWithTheCounters) {
  DevPlatform relay;
  relay.add_session("s1");
  Program p(device_args(relay.ws_url()), LOGS);
  ASSERT_TRUE(p.wait_for_err(" INFO velmor_tunnel::device: device session connected sid=s1\n")) << p.err();
  // A control-close from the relay is a clean end: status 0, the reason is logged, and no
  // reconnect is counted.
  relay.command("s1", "device", "control-close", R"({"reason":"tunnel deleted"})");
  const auto o = p.finish();
  EXPECT_EQ(o.status, 0);
  EXPECT_NE(o.err.find(" INFO velmor_tunnel::device: relay closed session sid=s1 reason=tunnel deleted\n"),
            std::string::npos)
      << o.err;
  EXPECT_NE(o.err.find("session ended: SessionStats { streams_opened: 0, streams_refused: 0, reconnects: 0 }\n"),
            std::string::npos);
}

TEST(DeviceLoop, CtrlCWhileServingEndsTheRun) {
  DevPlatform relay;
  relay.add_session("s1");
  Program p(device_args(relay.ws_url()), LOGS);
  ASSERT_TRUE(p.wait_for_err("device session connected")) << p.err();
  // SIGINT while the session is serving ends the run with status 0 and zero counters.
  p.signal(SIGINT);
  const auto o = p.finish();
  EXPECT_EQ(o.status, 0);
  EXPECT_NE(o.err.find("session ended: SessionStats { streams_opened: 0, streams_refused: 0, reconnects: 0 }\n"),
            std::string::npos)
      << o.err;
}

TEST(DeviceLoop, DroppedSessionsAreDialledAgain) {
  DevPlatform relay;
  relay.add_session("s1");
  Program p(device_args(relay.ws_url()), LOGS);
  ASSERT_TRUE(p.wait_for_err("device session connected")) << p.err();
  // Unlike a control-close, a drop makes the loop dial again; the second connect brings reconnects
  // to 1.
  relay.command("s1", "device", "drop");
  ASSERT_TRUE(p.wait_for_err(" WARN velmor_tunnel::device: session dropped: ")) << p.err();
  // The backoff went back to 1 s with the successful dial, so the next dial comes soon.
  ASSERT_TRUE(wait_count(p, "device session connected", 2, std::chrono::seconds(5))) << p.err();
  p.signal(SIGINT);
  const auto o = p.finish();
  EXPECT_NE(o.err.find("reconnects: 1 }\n"), std::string::npos) << o.err;
}

// Real waits of about 1 s and 2 s: the jittered backoff doubles after each failed dial.
TEST(DeviceLoop, UnreachableRelayIsRetriedWithGrowingWaitsUntilExpiry) {
  // With a TTL of 2500 ms, each failed dial counts as a reconnect, so two failures give reconnects
  // 2. The bounds leave room for jitter: the first wait is checked near 1 s, and the span from the
  // second failure to the expiry line near 2 s. So expiry is logged after that backoff wait, in
  // place of a third dial.
  Program p(device_args(unreachable_url(), {"--ttl-ms", "2500"}), LOGS);
  std::vector<Clock::time_point> failures;
  for (std::size_t i = 1; i <= 2; ++i) {
    ASSERT_TRUE(wait_count(p, "connect failed: ", i)) << p.err();
    failures.push_back(Clock::now());
  }
  ASSERT_TRUE(p.wait_for_err("session expired", std::chrono::seconds(10))) << p.err();
  const auto expired = Clock::now();
  const auto o = p.finish();
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(count(o.err, " WARN velmor_tunnel::device: connect failed: websocket: "), 2u) << o.err;
  EXPECT_NE(o.err.find("session ended: SessionStats { streams_opened: 0, streams_refused: 0, reconnects: 2 }\n"),
            std::string::npos)
      << o.err;
  using std::chrono::milliseconds;
  const auto first_wait = std::chrono::duration_cast<milliseconds>(failures[1] - failures[0]).count();
  const auto second_wait = std::chrono::duration_cast<milliseconds>(expired - failures[1]).count();
  EXPECT_GE(first_wait, 950);
  EXPECT_LE(first_wait, 2500);
  EXPECT_GE(second_wait, 1950);
  EXPECT_LE(second_wait, 4500);
}

TEST(DeviceLoop, CtrlCDuringABackoffWaitEndsAtOnce) {
  Program p(device_args(unreachable_url()), LOGS);
  ASSERT_TRUE(p.wait_for_err("connect failed: ")) << p.err();
  p.signal(SIGINT);
  // The 5 s limit means SIGINT must cut the backoff wait short; the one failed dial shows as
  // reconnects 1.
  const auto o = p.finish(std::chrono::seconds(5));
  EXPECT_EQ(o.status, 0);
  EXPECT_NE(o.err.find("session ended: SessionStats { streams_opened: 0, streams_refused: 0, reconnects: 1 }\n"),
            std::string::npos)
      << o.err;
}

}  // namespace

namespace {

// A relay that answers the Hello with a broken WebSocket frame and keeps TCP open: the dial
// fails at once with the frame's fault, and the backoff starts from 1 s as after any failed
// dial (not from the end of the 20 s Hello limit).
TEST(DeviceLoop, AWebSocketFaultInPlaceOfTheHelloAckIsAFailedDialRetriedAfterASecond) {
  // The scripted relay sends the given frame instead of a hello ack; the expected log line shows
  // the device rejects it as a reserved opcode and counts it as a failed dial.
  ScriptedRelay relay({.hello_ack = false, .then = velmor_tunnel::testing::server_frame(0x83, "")});
  Program p(device_args(relay.url()), LOGS);
  const std::string failed =
      " WARN velmor_tunnel::device: connect failed: protocol: io: WebSocket protocol error: reserved opcode 3 sid=s1\n";
  ASSERT_TRUE(wait_count(p, failed, 2, std::chrono::seconds(6))) << p.err();
  p.signal(SIGINT);
  const auto o = p.finish();
  EXPECT_EQ(o.status, 0) << o.err;
  const auto conns = relay.connections();
  ASSERT_GE(conns.size(), 2u);
  ASSERT_TRUE(conns[0].sent);
  using std::chrono::milliseconds;
  // Measured from the bad frame on the first connection to the acceptance of the second, so bounds
  // of 900 to 2600 ms show the backoff started at the fault, near 1 s.
  const auto wait = std::chrono::duration_cast<milliseconds>(conns[1].accepted - *conns[0].sent).count();
  EXPECT_GE(wait, 900);
  EXPECT_LE(wait, 2600);
  // 1002 is the WebSocket protocol-error close code; the device answers the bad frame by closing
  // with it.
  EXPECT_EQ(conns[0].close_code, 1002);
}

}  // namespace

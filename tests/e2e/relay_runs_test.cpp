// proxy, stdio and device through the development relay, end to end.

#include <gtest/gtest.h>

#include <signal.h>

#include "echo_server.hpp"
#include "program.hpp"
#include "support/devplatform.hpp"

using namespace velmor_tunnel::e2e;
using velmor_tunnel::testing::DevPlatform;

namespace {

// Info-level logs with no colour codes, so the tests can match log lines as plain text.
const Env LOGS = {{"VELMOR_LOG", "info"}, {"NO_COLOR", "1"}};

// Returns a copy of env with more layered on top; keys in more win.
Env with(Env env, const Env& more) {
  for (const auto& [k, v] : more) env[k] = v;
  return env;
}

class RelayRuns : public ::testing::Test {
 protected:
  // Each test starts only after the device end reports s1 connected; here the device token comes
  // from TUNNEL_DEVICE_TOKEN rather than --token.
  void SetUp() override {
    relay.add_session("s1");
    target = "127.0.0.1:" + std::to_string(echo.port());
    device = std::make_unique<Program>(
        std::vector<std::string>{"device", "--relay-url", relay.ws_url(), "--session-id", "s1", "--target", target},
        with(LOGS, {{"TUNNEL_DEVICE_TOKEN", "device-token"}}));
    ASSERT_TRUE(device->wait_for_err("device session connected sid=s1")) << device->err();
  }

  // Ctrl-C must end the device with status 0 and a final session summary in its log.
  void TearDown() override {
    device->signal(SIGINT);
    const auto o = device->finish();
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.err.find("session ended: SessionStats { streams_opened: "), std::string::npos) << o.err;
  }

  // Index 6 of the list is the target value, which TargetErrorsComeBeforeAnyConnection overwrites.
  std::vector<std::string> client_args(const char* sub) {
    return {sub, "--relay-url", relay.ws_url(), "--session-id", "s1", "--target", target, "--token", "user-token"};
  }

  EchoServer echo;
  DevPlatform relay;
  std::string target;
  std::unique_ptr<Program> device;
};

// About 100000 bytes of numbered lines go to the echo server and back; an exact match shows
// nothing was lost, reordered or doubled, and with no log filter set stderr stays empty.
TEST_F(RelayRuns, StdioBridgesStandardInputAndOutput) {
  std::string payload;
  for (int i = 0; payload.size() < 100000; ++i) payload += "line " + std::to_string(i) + "\n";
  const auto o = run(client_args("stdio"), {}, payload);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out.size(), payload.size());
  EXPECT_TRUE(o.out == payload);
  EXPECT_EQ(o.err, "");
}

// Each echo must arrive while stdin is still open, so stdio forwards without waiting for end of
// file.
TEST_F(RelayRuns, StdioKeepsReadingWhileStandardInputIsOpen) {
  Program p(client_args("stdio"));
  p.write_stdin("ping\n");
  ASSERT_TRUE(p.wait_for_out("ping\n"));
  p.write_stdin("pong\n");
  ASSERT_TRUE(p.wait_for_out("ping\npong\n"));
  p.close_stdin();
  const auto o = p.finish();
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "ping\npong\n");
}

// A short text and a 50000-byte one, each on a new connection, must echo back before Ctrl-C ends
// the proxy with status 0.
TEST_F(RelayRuns, ProxyForwardsUntilCtrlC) {
  const std::string port = std::to_string(free_port());
  auto args = client_args("proxy");
  args.insert(args.end(), {"--listen", "127.0.0.1:" + port});
  Program p(args, LOGS);
  ASSERT_TRUE(p.wait_for_err("local proxy listening listen=127.0.0.1:" + port + " target=" + target)) << p.err();
  for (const std::string& text : std::vector<std::string>{"first connection\n", std::string(50000, 'x')}) {
    const int fd = connect_local(static_cast<std::uint16_t>(std::stoi(port)));
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(exchange(fd, text) == text);
  }
  p.signal(SIGINT);
  const auto o = p.finish();
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err.find("Error: "), std::string::npos) << o.err;
}

// A port held by another listener must make the proxy exit 1, with the system's error as the only
// output.
TEST_F(RelayRuns, ProxyFailsOnATakenListenPortAfterConnecting) {
  EchoServer taken;
  auto args = client_args("proxy");
  args.insert(args.end(), {"--listen", "127.0.0.1:" + std::to_string(taken.port())});
  const auto o = run(args);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "Error: io: Address already in use\n");
}

TEST_F(RelayRuns, TargetErrorsComeBeforeAnyConnection) {
  for (const char* sub : {"proxy", "stdio"}) {
    auto args = client_args(sub);
    // "localhost" has no port and "localhost:" has an empty one; each gives its own error.
    args[6] = "localhost";
    auto o = run(args);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "Error: target must be host:port\n");
    args[6] = "localhost:";
    o = run(args);
    EXPECT_EQ(o.err, "Error: cannot parse integer from empty string\n");
  }
  // Credentials come first: without HOME and token the profile cannot be found.
  auto args = client_args("stdio");
  // Seven items keep the subcommand through --target and drop --token and its value, so the token
  // must come from the profile.
  args.resize(7);
  args[6] = "localhost";
  const auto o = run(args, {{"HOME", UNSET}});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "Error: HOME is not set\n");
}

}  // namespace

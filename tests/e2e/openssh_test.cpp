// The real OpenSSH client and server talking through `stdio` as ssh's ProxyCommand, with the
// device end on the development relay in front of sshd.

#include <gtest/gtest.h>

#include <signal.h>

#include <memory>
#include <random>

#include "program.hpp"
#include "sshd_server.hpp"
#include "support/devplatform.hpp"

#ifndef VELMOR_TUNNEL_PATH
#define VELMOR_TUNNEL_PATH "velmor-tunnel"
#endif

using namespace velmor_tunnel::e2e;
using velmor_tunnel::testing::DevPlatform;

namespace {

class SshOverStdio : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    sshd = test_sshd(&why);
    if (sshd == nullptr) GTEST_SKIP() << why;
    relay.add_session("s1");
    target = "127.0.0.1:" + std::to_string(sshd->port());
    device = std::make_unique<Program>(
        std::vector<std::string>{"device", "--relay-url", relay.ws_url(), "--session-id", "s1", "--target", target,
                                 "--token", "device-token"},
        Env{{"VELMOR_LOG", "info"}, {"NO_COLOR", "1"}});
    ASSERT_TRUE(device->wait_for_err("device session connected sid=s1")) << device->err();
  }

  void TearDown() override {
    if (!device) return;
    device->signal(SIGINT);
    const auto o = device->finish();
    EXPECT_EQ(o.status, 0) << o.err;
  }

  // ssh with `velmor-tunnel stdio` as its ProxyCommand; the host name is never resolved.
  std::unique_ptr<Program> ssh(const std::string& remote_command) {
    const std::string proxy = std::string("'") + VELMOR_TUNNEL_PATH + "' stdio --relay-url " + relay.ws_url() +
                              " --session-id s1 --target " + target + " --token user-token";
    return std::make_unique<Program>(
        std::vector<std::string>{"-F", sshd->client_config(), "-o", "ProxyCommand=" + proxy,
                                 sshd->user() + "@velmor-device", remote_command},
        Env{}, SshdServer::ssh_path());
  }

  Outcome ssh_run(const std::string& remote_command, const std::string& input = {}) {
    auto p = ssh(remote_command);
    p->write_stdin(input);
    p->close_stdin();
    return p->finish(std::chrono::seconds(60));
  }

  SshdServer* sshd = nullptr;
  DevPlatform relay;
  std::string target;
  std::unique_ptr<Program> device;
};

TEST_F(SshOverStdio, RemoteOutputAndExitStatusComeBack) {
  const auto cases = remote_commands(*sshd);
  // Each run is a new client connection on the one session the device end serves.
  for (const auto& c : cases) {
    const auto o = ssh_run(c.command);
    EXPECT_EQ(o.status, c.status) << c.command << "\n" << o.err << sshd->log();
    EXPECT_EQ(o.out, c.out) << c.command;
    EXPECT_EQ(o.err, c.err) << c.command;
  }
}

TEST_F(SshOverStdio, LargePayloadArrivesWholeBothWays) {
  std::string payload(2 * 1024 * 1024, '\0');
  std::mt19937 rng(7);
  for (auto& ch : payload) ch = static_cast<char>(rng());
  auto o = ssh_run("cat", payload);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out.size(), payload.size());
  EXPECT_TRUE(o.out == payload);
  // Upload only: the remote end counts what arrived after standard input ended.
  o = ssh_run("wc -c", payload);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "2097152\n");
}

TEST_F(SshOverStdio, StdioFailureEndsSshWithTheReasonOnStandardError) {
  relay.set_behaviour(R"({"refuse": "access denied"})");
  const auto o = ssh_run("echo never");
  EXPECT_EQ(o.status, 255);
  EXPECT_EQ(o.out, "");
  EXPECT_NE(o.err.find("Error: relay refused: access denied\n"), std::string::npos) << o.err;
}

}  // namespace

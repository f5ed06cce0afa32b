// `open` and `ssh` through the whole path: the fake platform APIs hand out the session, the
// device end serves it on the development relay, and the program forwards a local port (open)
// or runs the real ssh client against it (ssh) until the end, then deletes the session.

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>

#include "echo_server.hpp"
#include "program.hpp"
#include "sshd_server.hpp"
#include "support/devplatform.hpp"

using namespace velmor_tunnel::e2e;
using velmor_tunnel::testing::DevPlatform;
using nlohmann::json;

namespace {

// The platform with one device "pump" (id dev-1) whose sessions all get the relay session s1.
class PlatformRun : public ::testing::Test {
 protected:
  void SetUp() override {
    platform.add_session("s1");
    put("/_api/devices", json::array({{{"id", "dev-1"}, {"name", "pump"}, {"display_name", "Pump"}}}));
  }

  void TearDown() override {
    if (!device) return;
    device->signal(SIGINT);
    const auto o = device->finish();
    EXPECT_EQ(o.status, 0) << o.err;
  }

  void put(const std::string& path, const json& body) {
    const auto [status, answer] = platform.request("PUT", path, body.dump());
    ASSERT_EQ(status, 200) << path << ": " << answer;
  }

  // The device's tunnels, and the target that its sessions carry and its device end serves.
  void serve(const json& tunnels, std::uint16_t target_port) {
    put("/_api/tunnels/dev-1", tunnels);
    put("/_api/session-template", {{"session_id", "s1"}, {"target_host", "127.0.0.1"}, {"target_port", target_port}});
    device = std::make_unique<Program>(
        std::vector<std::string>{"device", "--relay-url", platform.ws_url(), "--session-id", "s1", "--target",
                                 "127.0.0.1:" + std::to_string(target_port), "--token", "device-token"},
        Env{{"VELMOR_LOG", "info"}, {"NO_COLOR", "1"}});
    ASSERT_TRUE(device->wait_for_err("device session connected sid=s1")) << device->err();
  }

  Env user_env() const {
    const std::string base = "http://127.0.0.1:" + std::to_string(platform.port());
    return {{"VELMOR_TOKEN", "user-token"},
            {"VELMOR_DATA_ENDPOINT", base + "/api"},
            {"VELMOR_CONTROL_ENDPOINT", base},
            {"NO_COLOR", "1"}};
  }

  // The platform requests so far as "METHOD path?query".
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    for (const auto& r : json::parse(platform.get("/_api/requests"))) {
      std::string line = r["method"].get<std::string>() + " " + r["path"].get<std::string>();
      if (!r["query"].get<std::string>().empty()) line += "?" + r["query"].get<std::string>();
      out.push_back(line);
    }
    return out;
  }

  DevPlatform platform;
  std::unique_ptr<Program> device;
};

const std::string DELETE_S1 = "DELETE /api/agents/dev-1/tunnels/tun-1/sessions/s1?relay_id=relay-1";

// Modes public and http: the printed answer is the only record of the session, so a session
// whose answer cannot be written is closed (when the answer names it) and the run fails.
TEST_F(PlatformRun, SessionAnswerThatCannotBeWrittenIsClosed) {
  put("/_api/tunnels/dev-1", {{"tun-1", {{"name", "web"}, {"port", 80}, {"protocol", "tcp"}}},
                              {"tun-2", {{"name", "site"}, {"port", 443}, {"protocol", "https"}}}});
  const std::string error = "Error: cannot write standard output: No space left on device\n";
  struct Case {
    std::string mode;
    json session_id;
    std::string last_request;
    std::string err;
  } cases[] = {
      {"public", "s1", "DELETE /api/agents/dev-1/tunnels/tun-1/sessions/s1?relay_id=relay-1",
       "session closed\n" + error},
      {"http", "s2", "DELETE /api/agents/dev-1/tunnels/tun-2/sessions/s2?relay_id=relay-1",
       "session closed\n" + error},
      {"public", nullptr, "POST /api/agents/dev-1/tunnels/tun-1/sessions", error},
  };
  for (const auto& c : cases) {
    put("/_api/session-template", {{"session_id", c.session_id}});
    Program p({"open", "pump", "--mode", c.mode}, user_env(), {}, "/dev/full");
    p.close_stdin();
    const auto o = p.finish();
    EXPECT_EQ(o.status, 1) << c.mode;
    EXPECT_EQ(o.err, c.err) << c.mode;
    EXPECT_EQ(requests().back(), c.last_request);
  }
}

class OpenCommand : public PlatformRun {
 protected:
  EchoServer echo;
};

TEST_F(OpenCommand, ForwardsTheLocalPortUntilCtrlCThenDeletesTheSession) {
  serve({{"tun-1", {{"name", "web"}, {"port", echo.port()}, {"protocol", "tcp"}}}}, echo.port());
  const std::uint16_t port = free_port();
  const std::string at = "127.0.0.1:" + std::to_string(port);
  Program open({"open", "pump", "web", "--listen", at}, user_env());
  ASSERT_TRUE(open.wait_for_err("Tunnel \"web\" on dev-1 is open at " + at + " for ")) << open.err();

  // One connection after another, and two at once.
  for (const std::string& text : std::vector<std::string>{"hello\n", std::string(100000, 'x')}) {
    const int fd = connect_local(port);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(exchange(fd, text) == text);
  }
  const int a = connect_local(port);
  const int b = connect_local(port);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  EXPECT_EQ(exchange(b, "second"), "second");
  EXPECT_EQ(exchange(a, "first"), "first");

  ASSERT_TRUE(open.wait_for_handler(SIGINT));
  open.signal(SIGINT);
  const auto o = open.finish();
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "");
  EXPECT_TRUE(o.err.ends_with(" Ctrl-C closes it.\nsession closed\n")) << o.err;
  EXPECT_EQ(requests(), (std::vector<std::string>{"GET /devices/?search=pump&archived=false&per_page=50",
                                                  "GET /api/agents/dev-1/channels/tunnels/aggregate",
                                                  "POST /api/agents/dev-1/tunnels/tun-1/sessions", DELETE_S1}));
  // The forwarded port is gone with the program.
  EXPECT_LT(connect_local(port, 200), 0);
}

class SshCommand : public PlatformRun {
 protected:
  void SetUp() override {
    PlatformRun::SetUp();
    std::string why;
    sshd = test_sshd(&why);
    if (sshd == nullptr) GTEST_SKIP() << why;
  }

  // The device's SSH tunnel, for the sshd's user.
  void serve_ssh_tunnel() {
    serve({{"tun-1",
            {{"name", "ssh"}, {"port", 22}, {"protocol", "tcp"}, {"service", "ssh"}, {"username", sshd->user()}}}},
          sshd->port());
  }

  // `velmor-tunnel ssh pump -- -F <config> [options] <remote command>`: ssh is found on PATH.
  Outcome ssh(const std::string& remote_command, const std::string& input = {},
              const std::vector<std::string>& options = {}) {
    std::vector<std::string> args{"ssh", "pump", "--", "-F", sshd->client_config()};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(remote_command);
    Program p(args, user_env());
    p.write_stdin(input);
    p.close_stdin();
    return p.finish(std::chrono::seconds(60));
  }

  SshdServer* sshd = nullptr;
};

TEST_F(SshCommand, RunsSshThroughTheTunnelAndPassesItsExitStatusOn) {
  serve_ssh_tunnel();
  const auto cases = remote_commands(*sshd);
  for (const auto& c : cases) {
    const std::size_t before = requests().size();
    const auto o = ssh(c.command);
    EXPECT_EQ(o.status, c.status) << c.command << "\n" << o.err << sshd->log();
    EXPECT_EQ(o.out, c.out) << c.command;
    // The program's own lines around what ssh wrote; the session is closed in every case.
    EXPECT_TRUE(o.err.starts_with("Tunnel \"ssh\" on dev-1 is open at 127.0.0.1:")) << o.err;
    EXPECT_TRUE(o.err.ends_with(" Ctrl-C closes it.\n" + c.err + "session closed\n")) << o.err;
    const auto sent = requests();
    ASSERT_EQ(sent.size(), before + 4) << c.command;
    EXPECT_EQ(sent.back(), DELETE_S1) << c.command;
  }
}

TEST_F(SshCommand, StandardInputReachesTheRemoteCommand) {
  serve_ssh_tunnel();
  std::string payload;
  for (int i = 0; payload.size() < 500000; ++i) payload += "line " + std::to_string(i) + "\n";
  const auto o = ssh("cat", payload);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out.size(), payload.size());
  EXPECT_TRUE(o.out == payload);
  EXPECT_EQ(requests().back(), DELETE_S1);
}

TEST_F(SshCommand, CreatesTheSshTunnelWhenTheDeviceHasNone) {
  put("/_api/devices", json::array({{{"id", "dev-1"},
                                     {"name", "pump"},
                                     {"type", {{"config", {{"ssh_username", sshd->user()}}}}}}}));
  serve(json::object(), sshd->port());
  const auto o = ssh("echo created");
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "created\n");
  EXPECT_TRUE(o.err.starts_with("Created tunnel \"SSH\" (localhost:22, user " + sshd->user() +
                                ") on dev-1.\nTunnel \"SSH\" on dev-1 is open at 127.0.0.1:"))
      << o.err;
  EXPECT_EQ(requests(), (std::vector<std::string>{"GET /devices/?search=pump&archived=false&per_page=50",
                                                  "GET /api/agents/dev-1/channels/tunnels/aggregate",
                                                  "GET /devices/dev-1/", "POST /api/agents/dev-1/tunnels",
                                                  "POST /api/agents/dev-1/tunnels/tun-1/sessions", DELETE_S1}));
}

// The local port changes from run to run; the host key is recorded under the device id.
TEST_F(SshCommand, HostKeyIsKnownByTheDeviceIdWhateverTheLocalPort) {
  serve_ssh_tunnel();
  char tmpl[] = "/tmp/velmor-known-hosts-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string known_hosts = std::string(tmpl) + "/known_hosts";
  auto o = ssh("true", {}, {"-o", "UserKnownHostsFile=" + known_hosts, "-o", "StrictHostKeyChecking=accept-new"});
  EXPECT_EQ(o.status, 0) << o.err;
  std::ifstream in(known_hosts);
  std::string host;
  in >> host;
  EXPECT_EQ(host, "dev-1");
  o = ssh("echo known", {}, {"-o", "UserKnownHostsFile=" + known_hosts, "-o", "StrictHostKeyChecking=yes"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "known\n");
  std::filesystem::remove_all(tmpl);
}

// Ctrl-C ends the forwarding even while ssh runs: the session is closed and the run succeeds;
// ssh is left alone and finds its connection closed.
TEST_F(SshCommand, CtrlCWhileSshRunsClosesTheSession) {
  serve_ssh_tunnel();
  Program p({"ssh", "pump", "--", "-F", sshd->client_config(), "echo started; exec cat"}, user_env());
  ASSERT_TRUE(p.wait_for_out("started\n", std::chrono::seconds(60))) << p.err();
  ASSERT_TRUE(p.wait_for_handler(SIGINT));
  p.signal(SIGINT);
  const auto o = p.finish();
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.err.find("session closed\n"), std::string::npos) << o.err;
  EXPECT_EQ(requests().back(), DELETE_S1);
}

}  // namespace

// How `stdio` ends when what is behind it goes away: the stream's remote half ending closes its
// standard output (so that ssh, reading it, ends too), and the relay connection ending ends it
// at once, with no keystroke needed.

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "echo_server.hpp"
#include "program.hpp"
#include "reference_relay.hpp"
#include "sshd_server.hpp"
#include "support/devplatform.hpp"

#ifndef VELMOR_TUNNEL_PATH
#define VELMOR_TUNNEL_PATH "velmor-tunnel"
#endif

using namespace velmor_tunnel::e2e;
using namespace std::chrono_literals;
using velmor_tunnel::testing::DevPlatform;

namespace {

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t);
}

// Waits (bounded) until the program's standard output is no longer the test's pipe.
bool stdout_closed(const Program& p, std::chrono::milliseconds limit = 5s) {
  const std::string fd1 = "/proc/" + std::to_string(p.pid()) + "/fd/1";
  for (const auto until = Clock::now() + limit; Clock::now() < until; std::this_thread::sleep_for(5ms)) {
    std::error_code ec;
    if (std::filesystem::read_symlink(fd1, ec) == "/dev/null") return true;
  }
  return false;
}

Program device_end(const std::string& url, const std::string& target) {
  return Program({"device", "--relay-url", url, "--session-id", "s1", "--target", target, "--token", "device-token"},
                 Env{{"VELMOR_LOG", "info"}, {"NO_COLOR", "1"}});
}

std::vector<std::string> stdio_args(const std::string& url, const std::string& target) {
  return {"stdio", "--relay-url", url, "--session-id", "s1", "--target", target, "--token", "user-token"};
}

// A target that greets each connection, half-closes at once and keeps what it is sent after.
class HalfClosingTarget {
 public:
  HalfClosingTarget() : fd_(listen_loopback(port_, 0, 8, "target")), thread_([this] { serve(); }) {}
  ~HalfClosingTarget() {
    stopping_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  // Waits (bounded) until the connections together have received `text`.
  bool received(const std::string& text, std::chrono::milliseconds limit = 5s) const {
    for (const auto until = Clock::now() + limit; Clock::now() < until; std::this_thread::sleep_for(5ms)) {
      std::lock_guard lock(mu_);
      if (got_.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  bool ready(int fd) const {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 20) > 0;
  }
  void serve() {
    while (!stopping_) {
      if (!ready(fd_)) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      (void)::send(c, "bye\n", 4, MSG_NOSIGNAL);
      ::shutdown(c, SHUT_WR);
      char buf[4096];
      while (!stopping_) {
        if (!ready(c)) continue;
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        std::lock_guard lock(mu_);
        got_.append(buf, static_cast<std::size_t>(n));
      }
      ::close(c);
    }
  }

  std::uint16_t port_ = 0;
  int fd_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::string got_;
  std::thread thread_;
};

}  // namespace

// The reference relay half-closes the stream when the device end dies: ssh, reading stdio's
// output, must see its end and give up with its error status instead of hanging.
TEST(StdioEnds, SshEndsWhenTheDeviceEndDiesBehindAHalfClosingRelay) {
  if (const auto why = reference_relay_missing(); !why.empty()) GTEST_SKIP() << why;
  std::string why;
  SshdServer* sshd = test_sshd(&why);
  if (sshd == nullptr) GTEST_SKIP() << why;
  auto relay = start_reference_relay();
  auto device = device_end(relay.url, "127.0.0.1:" + std::to_string(sshd->port()));
  ASSERT_TRUE(relay.program->wait_for_out("admitted device s1\n")) << relay.program->out() << device.err();

  std::string proxy = std::string("'") + VELMOR_TUNNEL_PATH + "'";
  for (const auto& a : stdio_args(relay.url, "127.0.0.1:" + std::to_string(sshd->port()))) proxy += " " + a;
  Program ssh({"-F", sshd->client_config(), "-o", "ProxyCommand=" + proxy, sshd->user() + "@velmor-device", "cat"},
              Env{}, SshdServer::ssh_path());
  ssh.write_stdin("ping\n");
  ASSERT_TRUE(ssh.wait_for_out("ping\n")) << ssh.err() << sshd->log();

  device.signal(SIGKILL);
  const auto killed = Clock::now();
  const auto o = ssh.finish(5s);
  EXPECT_EQ(o.status, 255) << o.err;
  EXPECT_LT(since(killed), 3s);
}

// The sequence with stdio alone and its input left open and silent: the device end
// dies (the relay half-closes the stream), then the relay dies.
TEST(StdioEnds, RelayDeathAfterTheRemoteHalfCloseEndsItAtOnce) {
  if (const auto why = reference_relay_missing(); !why.empty()) GTEST_SKIP() << why;
  EchoServer echo;
  auto relay = start_reference_relay();
  auto device = device_end(relay.url, "127.0.0.1:" + std::to_string(echo.port()));
  ASSERT_TRUE(relay.program->wait_for_out("admitted device s1\n")) << relay.program->out() << device.err();
  Program stdio(stdio_args(relay.url, "127.0.0.1:" + std::to_string(echo.port())));
  stdio.write_stdin("x\n");
  ASSERT_TRUE(stdio.wait_for_out("x\n")) << stdio.err();

  device.signal(SIGKILL);
  EXPECT_TRUE(stdout_closed(stdio)) << open_fds(stdio.pid());
  relay.program->signal(SIGKILL);
  const auto killed = Clock::now();
  const auto o = stdio.finish(3s);
  EXPECT_LT(since(killed), 2s);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err.rfind("Error: io: ", 0), 0u) << o.err;
  EXPECT_EQ(o.out, "x\n");
}

// The development relay passes the target's half-close on; the input still reaches the
// target; then the relay ends the connection in one of its ways.
TEST(StdioEnds, RelayEndingAfterTheRemoteHalfCloseEndsItAtOnce) {
  HalfClosingTarget target;
  DevPlatform relay;
  relay.add_session("s1");
  const std::string to = "127.0.0.1:" + std::to_string(target.port());
  auto device = device_end(relay.ws_url(), to);
  ASSERT_TRUE(device.wait_for_err("device session connected sid=s1")) << device.err();
  struct Case {
    std::string action, err;
  };
  const std::vector<Case> cases = {{"goaway", "Error: io: Session shutdown\n"}, {"drop", "Error: io: "}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    Program stdio(stdio_args(relay.ws_url(), to));
    ASSERT_TRUE(stdio.wait_for_out("bye\n")) << stdio.err();
    EXPECT_TRUE(stdout_closed(stdio)) << open_fds(stdio.pid());
    stdio.write_stdin(c.action + " after the half-close\n");
    EXPECT_TRUE(target.received(c.action + " after the half-close\n"));

    relay.command("s1", "client", c.action);
    const auto sent = Clock::now();
    const auto o = stdio.finish(3s);
    EXPECT_LT(since(sent), 2s);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err.rfind(c.err, 0), 0u) << o.err;
    EXPECT_EQ(o.out, "bye\n");
  }
  device.signal(SIGINT);
  EXPECT_EQ(device.finish().status, 0);
}

// proxy and device through a relay made of the reference Go yamux (bench/reference/relay). That
// yamux throws away a stream's unread data when RST arrives, so the device end's refusal reaches
// the client end only if the device does not reset the stream under it.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <memory>

#include "echo_server.hpp"
#include "program.hpp"
#include "reference_relay.hpp"

using namespace velmor_tunnel::e2e;

namespace {

const Env LOGS = {{"VELMOR_LOG", "info"}, {"NO_COLOR", "1"}};

class ReferenceRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto why = reference_relay_missing(); !why.empty()) GTEST_SKIP() << why;
    auto started = start_reference_relay();
    relay = std::move(started.program);
    url = started.url;
  }

  std::unique_ptr<Program> relay;
  std::string url;
};

// Each case has a session of its own: the device end pins one target, the client end asks for
// another or for the same one, which nothing listens on.
TEST_F(ReferenceRelay, DeviceRefusalsReachTheClientEndWithTheirReason) {
  const std::string closed = "127.0.0.1:" + std::to_string(free_port());
  struct Case {
    std::string session;
    std::string requested;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"pin", "localhost" + closed.substr(closed.find(':')), "target not permitted for this session"},
      {"connect", closed, "connect " + closed + ": io: " + closed + ": Connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.session);
    Program device({"device", "--relay-url", url, "--session-id", c.session, "--target", closed, "--token", "device-token"},
                   LOGS);
    ASSERT_TRUE(relay->wait_for_out("admitted device " + c.session + "\n")) << relay->out() << device.err();
    const std::string port = std::to_string(free_port());
    Program proxy({"proxy", "--relay-url", url, "--session-id", c.session, "--target", c.requested, "--token",
                   "user-token", "--listen", "127.0.0.1:" + port},
                  LOGS);
    ASSERT_TRUE(proxy.wait_for_err("local proxy listening")) << proxy.err();
    // Nothing is read through the relay after a half-close: its yamux ends its own reads then.
    const int fd = connect_local(static_cast<std::uint16_t>(std::stoi(port)));
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(proxy.wait_for_err(" WARN velmor_tunnel::client: open failed: ")) << proxy.err();
    const std::string warn = " WARN velmor_tunnel::client: open failed: relay refused: " + c.reason + " peer=127.0.0.1:";
    EXPECT_NE(proxy.err().find(warn), std::string::npos) << proxy.err();
    close(fd);
    proxy.signal(SIGINT);
    device.signal(SIGINT);
    EXPECT_EQ(proxy.finish().status, 0);
    EXPECT_EQ(device.finish().status, 0);
  }
}

}  // namespace

// Texts from a hostile relay or platform on their way to the terminal: the control sequences
// they carry (colours, erase display, window title, clipboard) reach standard error escaped,
// while the program's own colours stay.

#include <gtest/gtest.h>

#include <signal.h>

#include <nlohmann/json.hpp>

#include "program.hpp"
#include "support/devplatform.hpp"

using namespace velmor_tunnel::e2e;
using velmor_tunnel::testing::DevPlatform;
using nlohmann::json;

namespace {

// ESC codes, BEL, a C1 CSI, a line feed.
const std::string HOSTILE = "no \x1b[31mred\x1b[0m \x1b]0;owned\x07 \xc2\x9b" "2J\nway";
const std::string SHOWN = "no \\x1b[31mred\\x1b[0m \\x1b]0;owned\\x07 \\u{9b}2J\\x0away";

std::vector<std::string> device_args(const std::string& relay_url) {
  return {"device", "--relay-url", relay_url, "--session-id", "s1", "--target", "127.0.0.1:22", "--token", "device-token"};
}

TEST(HostileText, RelayRefusalReasonIsEscapedOnTheErrorLine) {
  DevPlatform relay({{"--refuse", HOSTILE}});
  const auto o = run(device_args(relay.ws_url()), {{"NO_COLOR", "1"}});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "Error: relay refused: " + SHOWN + "\n");
}

// With colours on: the relay's Control reason is escaped, the line's own styles are not.
TEST(HostileText, RelayCloseReasonIsEscapedInAColouredLogLine) {
  DevPlatform relay;
  relay.add_session("s1");
  Program p(device_args(relay.ws_url()), {{"VELMOR_LOG", "info"}});
  ASSERT_TRUE(p.wait_for_err("device session connected")) << p.err();
  relay.command("s1", "device", "control-close", json{{"reason", HOSTILE}}.dump());
  const auto o = p.finish();
  EXPECT_EQ(o.status, 0) << o.err;
  const std::string line = "\x1b[32m INFO\x1b[0m \x1b[2mvelmor_tunnel::device\x1b[0m\x1b[2m:\x1b[0m relay closed session "
                           "\x1b[3msid\x1b[0m\x1b[2m=\x1b[0ms1 \x1b[3mreason\x1b[0m\x1b[2m=\x1b[0m" +
                           SHOWN + "\n";
  EXPECT_NE(o.err.find(line), std::string::npos) << o.err;
}

class HostilePlatform : public ::testing::Test {
 protected:
  void put(const std::string& path, const json& body) {
    const auto [status, answer] = platform.request("PUT", path, body.dump());
    ASSERT_EQ(status, 200) << path << ": " << answer;
  }
  Env user_env() const {
    const std::string base = "http://127.0.0.1:" + std::to_string(platform.port());
    return {{"VELMOR_TOKEN", "user-token"},
            {"VELMOR_DATA_ENDPOINT", base + "/api"},
            {"VELMOR_CONTROL_ENDPOINT", base},
            {"NO_COLOR", "1"}};
  }

  // The relay plays the device end, so a session is open without one.
  DevPlatform platform{{.args = {"--session", "s1", "--answer-open", "echo"}}};
};

TEST_F(HostilePlatform, ApiErrorBodyIsEscaped) {
  put("/_api/answer", {{"method", "GET"}, {"path", "/devices/"}, {"status", 500}, {"body", HOSTILE}});
  const auto o = run({"open", "pump"}, user_env());
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "Error: 500 Internal Server Error: " + SHOWN + "\n");
}

// The list under the error keeps its own line breaks; those inside the names are escaped.
TEST_F(HostilePlatform, DeviceNamesInAListAreEscaped) {
  put("/_api/devices", json::array({{{"id", "1"}, {"name", "pump\n  fake (x, 2)"}, {"display_name", HOSTILE}},
                                    {{"id", "2"}, {"name", "pump 2"}, {"display_name", "Pump two"}}}));
  const auto o = run({"open", "pump"}, user_env());
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "Error: no device named \"pump\"; did you mean:\n  " + SHOWN +
                       " (pump\\x0a  fake (x, 2), 1)\n  Pump two (pump 2, 2)\n");
}

TEST_F(HostilePlatform, TunnelNameInTheOpenLineIsEscaped) {
  put("/_api/devices", json::array({{{"id", "dev-1"}, {"name", "pump"}}}));
  put("/_api/tunnels/dev-1", {{"tun-1", {{"name", HOSTILE}, {"port", 80}, {"protocol", "tcp"}}}});
  put("/_api/session-template", {{"session_id", "s1"}});
  Program open({"open", "pump", "tun-1"}, user_env());
  ASSERT_TRUE(open.wait_for_err("Ctrl-C closes it.\n")) << open.err();
  EXPECT_TRUE(open.wait_for_handler(SIGINT, std::chrono::seconds(5)));
  open.signal(SIGINT);
  const auto o = open.finish();
  EXPECT_EQ(o.err.rfind("Tunnel \"" + SHOWN + "\" on dev-1 is open at 127.0.0.1:", 0), 0u) << o.err;
  EXPECT_EQ(o.err.find('\x1b'), std::string::npos) << o.err;
}

}  // namespace

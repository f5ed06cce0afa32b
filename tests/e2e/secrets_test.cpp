// No subcommand shows a credential: not the token given on the command line or in the
// environment, not the profile's refresh token, not the tokens the OAuth2 endpoint hands out,
// not the device token, at the most verbose log filter and on the error paths too.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include <nlohmann/json.hpp>

#include "echo_server.hpp"
#include "program.hpp"
#include "support/devplatform.hpp"

using namespace velmor_tunnel::e2e;
using velmor_tunnel::testing::DevPlatform;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Made-up values that occur nowhere else, so any appearance in output can only come from a leak.
const std::string USER_TOKEN = "usr-Q7f3Zk9wTq";
const std::string REFRESH_TOKEN = "rfr-M2p8Xw4bLs";
const std::string DEVICE_TOKEN = "dev-H5n1Vc6rNe";
// What the fake OAuth2 endpoint answers with: "fake-access-N" and "fake-refresh-N".
const std::vector<std::string> SECRETS = {USER_TOKEN, REFRESH_TOKEN, DEVICE_TOKEN, "fake-access-", "fake-refresh-"};

// One dev platform, echo server and temporary HOME serve all the runs of a test, and a trace-level
// device end on s1 serves them too and is itself checked for leaks at tear down.
class Secrets : public ::testing::Test {
 protected:
  // Sessions s1 and s2 exist before seeding. HOME gets .velmor for the profile and bin for a stub
  // ssh that exits 0, which env() puts first on PATH, so the ssh subcommand never runs the real
  // client.
  void SetUp() override {
    dev.add_session("s1");
    dev.add_session("s2");
    seed();
    home = std::filesystem::temp_directory_path() / ("velmor-secrets-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home / ".velmor");
    std::filesystem::create_directories(home / "bin");
    std::ofstream(home / "bin" / "ssh") << "#!/bin/sh\nexit 0\n";
    std::filesystem::permissions(home / "bin" / "ssh", std::filesystem::perms::owner_all);
    device = std::make_unique<Program>(
        std::vector<std::string>{"device", "--relay-url", dev.ws_url(), "--session-id", "s1", "--target", target(),
                                 "--token", DEVICE_TOKEN},
        TRACE);
    ASSERT_TRUE(device->wait_for_err("device session connected sid=s1")) << device->err();
  }

  // The device's own SIGINT handler must be in place first, so Ctrl-C reaches its handler rather
  // than killing it; its output is then scanned for secrets.
  void TearDown() override {
    EXPECT_TRUE(device->wait_for_handler(SIGINT));
    device->signal(SIGINT);
    expect_clean("device", device->finish());
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }

  // One address serves the control API, the data API under /api and the token endpoint at
  // /oauth2/token.
  std::string base() const { return "http://127.0.0.1:" + std::to_string(dev.port()); }
  std::string target() const { return "127.0.0.1:" + std::to_string(echo.port()); }

  // PUT to the platform's /_api paths sets up its state; any status but 200 fails the test at
  // once.
  void put(const std::string& path, const json& body) {
    const auto [status, text] = dev.request("PUT", path, body.dump());
    ASSERT_EQ(status, 200) << text;
  }
  // Device 12345 with tunnel t1, and a template pointing session s1 at the echo server; reset
  // clears these, so they must be seeded again.
  void seed() {
    put("/_api/devices", json::parse(R"([{"id":"12345","name":"pump","type":{"config":{"ssh_username":"root"}}}])"));
    put("/_api/tunnels/12345", json::parse(R"({"t1":{"name":"web","port":8080,"protocol":"tcp"}})"));
    put("/_api/session-template", {{"session_id", "s1"}, {"target_host", "127.0.0.1"}, {"target_port", echo.port()}});
  }
  // Makes the platform answer one method and path with a fixed status and body, to drive the error
  // paths.
  void answer(const std::string& method, const std::string& path, int status, const std::string& body) {
    put("/_api/answer", {{"method", method}, {"path", path}, {"status", status}, {"body", body}});
  }
  void reset() {
    (void)dev.request("POST", "/_api/reset", "");
    seed();
  }

  // A profile without an access token, so every run refreshes it first.
  void write_profile(const std::string& auth_server) {
    // Rewriting the file before each run restores a profile without an access token, whatever the
    // previous run left in it.
    std::ofstream(home / ".velmor" / "config") << "[profile=default]\nREFRESH_TOKEN=" << REFRESH_TOKEN
                                               << "\nAUTH_SERVER_URL=" << auth_server
                                               << "\nAUTH_SERVER_CLIENT_ID=cli-1\nBASE_URL=" << base()
                                               << "\nBASE_DATA_URL=" << base() << "/api\n";
  }

  // Trace logging, the temporary HOME and the stub ssh ahead of the inherited PATH; more is
  // applied last, so it can override any of them.
  Env env(Env more = {}) const {
    Env e = TRACE;
    e["HOME"] = home.string();
    e["PATH"] = (home / "bin").string() + ":" + std::getenv("PATH");
    for (auto& [k, v] : more) e[k] = v;
    return e;
  }

  // Prefixes stand for the endpoint's numbered tokens, so every issued token is caught; a hit
  // names the run and shows the whole stream.
  static void expect_clean(const std::string& what, const Outcome& o) {
    for (const auto& secret : SECRETS) {
      EXPECT_EQ(o.out.find(secret), std::string::npos) << what << ": " << secret << " on stdout:\n" << o.out;
      EXPECT_EQ(o.err.find(secret), std::string::npos) << what << ": " << secret << " on stderr:\n" << o.err;
    }
  }

  // Runs until the text appears on standard error, then presses Ctrl-C.
  Outcome until_then_ctrl_c(std::vector<std::string> args, const Env& e, const std::string& text) {
    // A failed wait only records a failure; the run is still signalled and finished, so its output
    // is still checked.
    Program p(std::move(args), e);
    EXPECT_TRUE(p.wait_for_err(text)) << p.err();
    EXPECT_TRUE(p.wait_for_handler(SIGINT));
    p.signal(SIGINT);
    return p.finish();
  }

  // The most verbose filter, so a credential in any log line at any level would show.
  const Env TRACE = {{"VELMOR_LOG", "trace"}, {"NO_COLOR", "1"}};
  DevPlatform dev;
  EchoServer echo;
  std::filesystem::path home;
  std::unique_ptr<Program> device;
};

// Each run is checked for its exit status and kept under its name, and all of them are searched
// for secrets at the end.
TEST_F(Secrets, NoSubcommandShowsAToken) {
  const std::string listen = "127.0.0.1:" + std::to_string(free_port());
  const std::vector<std::string> api = {"--api", base() + "/api", "--control-api", base()};
  auto with = [](std::vector<std::string> a, const std::vector<std::string>& more) {
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  const std::vector<std::string> relay = {"--relay-url", dev.ws_url(), "--session-id", "s1", "--target", target()};
  const std::vector<std::string> token = {"--token", USER_TOKEN};
  const Env token_env = {{"VELMOR_TOKEN", USER_TOKEN}};

  struct Run {
    std::string what;
    Outcome outcome;
  };
  std::vector<Run> runs;
  auto check = [&](const std::string& what, Outcome o, int status) {
    EXPECT_EQ(o.status, status) << what << "\n" << o.err;
    runs.push_back({what, std::move(o)});
  };

  // The profile's refresh token, and the tokens the refresh answers with.
  write_profile(base());
  check("open public, profile", run({"open", "12345", "t1", "--mode", "public"}, env()), 0);
  write_profile(base());
  check("open, profile", until_then_ctrl_c({"open", "12345", "t1", "--listen", listen}, env(), "Ctrl-C closes it."), 0);
  write_profile(base());
  check("ssh, profile", run({"ssh", "12345"}, env()), 0);
  write_profile(base());
  check("close, profile", run({"close", "12345", "t1", "s1", "--relay-id", "relay-1"}, env()), 0);
  write_profile(base());
  check("proxy, profile",
        until_then_ctrl_c(with({"proxy", "--listen", listen}, relay), env(), "local proxy listening"), 0);
  write_profile(base());
  check("stdio, profile", run(with({"stdio"}, relay), env(), "hello\n"), 0);
  // The echoed input shows the refreshed profile token was accepted by the relay.
  EXPECT_EQ(runs.back().outcome.out, "hello\n");

  // The token on the command line and in the environment.
  check("open public, --token", run(with({"open", "12345", "t1", "--mode", "public"}, with(token, api)), env()), 0);
  check("close, env token", run(with({"close", "12345", "t1", "s1", "--relay-id", "relay-1"}, api), env(token_env)), 0);
  check("proxy, --token",
        until_then_ctrl_c(with(with({"proxy", "--listen", listen}, relay), token), env(), "local proxy listening"), 0);
  check("stdio, env token", run(with({"stdio"}, relay), env(token_env), "x"), 0);
  // Serves s2, since the fixture's device holds s1; run gives no Ctrl-C, so the device must exit 0
  // by itself within run's timeout.
  check("device, env token",
        run({"device", "--relay-url", dev.ws_url(), "--session-id", "s2", "--target", target(), "--ttl-ms", "1500"},
            env({{"TUNNEL_DEVICE_TOKEN", DEVICE_TOKEN}})),
        0);
  // With no --relay-url or --target, the run must end with status 2 without echoing the --token
  // value.
  check("stdio, missing option", run({"stdio", "--token", USER_TOKEN, "--session-id", "s1"}, env()), 2);

  // Error paths: the OAuth2 endpoint refusing or out of reach, the APIs failing.
  answer("POST", "/oauth2/token", 401, R"({"error":"invalid_grant"})");
  write_profile(base());
  check("open, refresh 401", run({"open", "12345", "t1"}, env()), 1);
  EXPECT_NE(runs.back().outcome.err.find("token refresh failed: 401 Unauthorized"), std::string::npos);
  // reset drops the 401 answer; the next refresh goes to a free port that nothing listens on.
  reset();
  write_profile("http://127.0.0.1:" + std::to_string(free_port()));
  check("proxy, refresh unreachable", run(with({"proxy", "--listen", listen}, relay), env()), 1);
  EXPECT_NE(runs.back().outcome.err.find("error sending request for url ("), std::string::npos);
  // The tunnel lookup fails with 500; the token comes from --token here, so no refresh is
  // involved.
  answer("GET", "/api/agents/12345/channels/tunnels/aggregate", 500, "internal trouble");
  check("open, tunnels 500", run(with({"open", "12345", "t1"}, with(token, api)), env()), 1);
  EXPECT_NE(runs.back().outcome.err.find("500 Internal Server Error: internal trouble"), std::string::npos);
  answer("DELETE", "/api/agents/12345/tunnels/t1/sessions/s1", 401, "who are you");
  check("close, 401", run(with({"close", "12345", "t1", "s1", "--relay-id", "relay-1"}, with(token, api)), env()), 1);
  EXPECT_NE(runs.back().outcome.err.find("Error: 401 Unauthorized: who are you"), std::string::npos);
  // Clears the 500 and 401 answers set above.
  reset();

  // A relay that refuses every Hello.
  DevPlatform refusing({.args = {"--session", "s1", "--refuse", "not welcome"}});
  const std::vector<std::string> refused = {"--relay-url", refusing.ws_url(), "--session-id", "s1", "--target",
                                            target()};
  check("proxy, refused Hello", run(with(with({"proxy", "--listen", listen}, refused), token), env()), 1);
  check("stdio, refused Hello", run(with({"stdio"}, refused), env(token_env)), 1);
  check("device, refused Hello", run(with({"device"}, with(refused, {"--token", DEVICE_TOKEN})), env()), 1);
  // Only the last "Error: " line is compared, as trace output comes before it on stderr.
  EXPECT_EQ(runs.back().outcome.err.substr(runs.back().outcome.err.rfind("Error: ")),
            "Error: relay refused: not welcome\n");

  for (const auto& r : runs) expect_clean(r.what, r.outcome);
  // The tokens really were in play: the relay and the APIs saw them.
  const auto hellos = json::parse(dev.state())["hellos"];
  std::set<std::string> presented;
  for (const auto& h : hellos) presented.insert(h["token"].get<std::string>());
  EXPECT_TRUE(presented.count(USER_TOKEN));
  EXPECT_TRUE(presented.count(DEVICE_TOKEN));
  EXPECT_TRUE(std::any_of(presented.begin(), presented.end(),
                          [](const std::string& t) { return t.rfind("fake-access-", 0) == 0; }));
}

}  // namespace

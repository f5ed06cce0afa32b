/*
 * Tests open_tunnel, the open command's flow, in two setups. OpenFlowApi runs it against
 * FakePlatform, whose relay URL points at loopback port 1, so any run that needs the relay fails
 * there. Those tests check printed output, the recorded platform requests, and that a created
 * session is deleted exactly once. OpenFlowRelay runs the whole path through the development
 * platform's relay. A device end is served in the same io_context, traffic goes through the local
 * listener, a SIGINT ends the tunnel, and a fake ssh is put first on PATH.
 */
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio.hpp>

#include "app/open/flow.hpp"
#include "fake_platform.hpp"
#include "support/devplatform.hpp"
#include "support/run_async.hpp"
#include "velmor_tunnel/core/clock.hpp"
#include "velmor_tunnel/device/device_session.hpp"
#include "velmor_tunnel/dial/connect.hpp"

namespace velmor_tunnel::app {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using nlohmann::json;
using namespace std::chrono_literals;

// Binds port 0 to get a port from the OS and releases it when the acceptor goes out of scope, so
// the flow can listen on it.
std::uint16_t free_port() {
  asio::io_context ctx;
  tcp::acceptor a(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// The data API sits under "/api" and the control API at the root of the same server, which both
// FakePlatform and the development platform serve.
OpenArgs open_args(const std::string& base, std::uint16_t port) {
  OpenArgs args;
  args.device = "12345";
  args.listen = tcp::endpoint(asio::ip::make_address("127.0.0.1"), port);
  args.auth.token = "tok";
  args.auth.api = base + "/api";
  args.auth.control_api = base;
  return args;
}

struct FlowRun {
  CommandResult<OpenOutcome> result;
  std::string err;
};

// The recorded requests as "METHOD path?query".
std::vector<std::string> request_lines(const json& reqs) {
  std::vector<std::string> out;
  for (const auto& r : reqs) {
    std::string line = r["method"].get<std::string>() + " " + r["path"].get<std::string>();
    // The query is recorded apart from the path and is appended only when present.
    if (!r["query"].get<std::string>().empty()) line += "?" + r["query"].get<std::string>();
    out.push_back(line);
  }
  return out;
}

// Flow steps before the relay, against the in-process fake APIs.
class OpenFlowApi : public ::testing::Test {
 protected:
  // Nothing is expected to listen on port 1, so a run that reaches the relay fails with a
  // websocket error.
  testing::FakePlatform platform{"ws://127.0.0.1:1/relay"};

  FlowRun run(OpenArgs args) {
    ::testing::internal::CaptureStderr();
    auto r = testing::run_async([&] { return open_tunnel(args); });
    return FlowRun{std::move(r), ::testing::internal::GetCapturedStderr()};
  }
};

TEST_F(OpenFlowApi, PublicModePrintsTheAnswerAndLeavesTheSessionOpen) {
  platform.seed_tunnels("12345", json::parse(R"({"t1":{"name":"db","port":5432,"protocol":"tcp"}})"));
  // The session template fixes the session answer. Its expires_at is written as a floating-point
  // number.
  platform.control("PUT", "/_api/session-template", R"({"session_id":"s1","expires_at":1.5e12})");
  OpenArgs args = open_args(platform.base_url(), 0);
  // In public mode the flow prints the session answer and returns. The two recorded requests show
  // that no DELETE follows, so the session stays open even though ssh is set.
  args.mode = TunnelMode::public_;
  args.ssh = true;
  args.tunnel = "t1";
  ::testing::internal::CaptureStdout();
  const FlowRun r = run(args);
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.result) << r.result.error().display();
  EXPECT_EQ(r.err, "");
  const json printed = json::parse(out);
  EXPECT_EQ(printed["session_id"], "s1");
  // The value keeps its ".0", so the float survives into the pretty-printed output.
  EXPECT_NE(out.find("\"expires_at\": 1500000000000.0,\n"), std::string::npos) << out;
  EXPECT_EQ(request_lines(platform.requests()),
            (std::vector<std::string>{"GET /api/agents/12345/channels/tunnels/aggregate",
                                      "POST /api/agents/12345/tunnels/t1/sessions"}));
}

TEST_F(OpenFlowApi, DeviceSearchAndSessionAnswerErrors) {
  platform.seed_devices(json::parse(R"([{"id":"d 1","name":"pump"},{"id":"v2","name":"valve-2"}])"));
  platform.seed_tunnels("d 1", json::parse(R"({"t1":{"name":"db","port":5432,"protocol":"tcp"}})"));
  // Overrides the session answer with one that lacks session_id. The path carries the id "d 1"
  // encoded as d%201.
  platform.answer("POST", "/api/agents/d%201/tunnels/t1/sessions", 201, R"({"client_ws_url":"ws://x"})");
  OpenArgs args = open_args(platform.base_url(), 0);
  // "PUMP" is not an id, so the flow searches devices first, and the id of the device found is
  // used in every later path.
  args.device = "PUMP";
  FlowRun r = run(args);
  EXPECT_EQ(r.result.error().display(), "response has no session_id");
  EXPECT_EQ(request_lines(platform.requests()),
            (std::vector<std::string>{"GET /devices/?search=PUMP&archived=false&per_page=50",
                                      "GET /api/agents/d%201/channels/tunnels/aggregate",
                                      "POST /api/agents/d%201/tunnels/t1/sessions"}));
  // "valve" names no device, so the error suggests the near match with its name and id.
  args.device = "valve";
  r = run(args);
  EXPECT_EQ(r.result.error().display(), "no device named \"valve\"; did you mean:\n   (valve-2, v2)");
}

TEST_F(OpenFlowApi, BindAndRelayFailuresCloseTheSessionFirst) {
  platform.seed_tunnels("12345", json::parse(R"({"t1":{"name":"db","port":5432,"protocol":"tcp"}})"));
  asio::io_context ctx;
  // Keeping this acceptor open holds the port, so the flow's bind must fail.
  tcp::acceptor taken(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = taken.local_endpoint().port();
  OpenArgs args = open_args(platform.base_url(), 7000);
  // args.port overrides the port in listen: the flow binds this port, not the 7000 given to
  // open_args.
  args.port = port;
  FlowRun r = run(args);
  EXPECT_EQ(r.result.error().display(),
            "cannot listen on 127.0.0.1:" + std::to_string(port) + ": Address already in use");
  // sess-1 and relay-1 are the fake's default session and relay ids, and the DELETE carries the
  // relay id as its query.
  EXPECT_EQ(r.err, "session closed\n");
  EXPECT_EQ(request_lines(platform.requests()).back(),
            "DELETE /api/agents/12345/tunnels/t1/sessions/sess-1?relay_id=relay-1");

  // Reset clears the requests and the seeded tunnels, so the tunnel is seeded again for the relay
  // case.
  platform.control("POST", "/_api/reset");
  platform.seed_tunnels("12345", json::parse(R"({"t1":{"name":"db","port":5432,"protocol":"tcp"}})"));
  // Port 0 binds without trouble, so this run fails only at the relay on port 1.
  r = run(open_args(platform.base_url(), 0));
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error().display().rfind("websocket: ", 0), 0u) << r.result.error().display();
  EXPECT_EQ(r.err, "session closed\n");
  EXPECT_EQ(request_lines(platform.requests()).back(),
            "DELETE /api/agents/12345/tunnels/t1/sessions/sess-1?relay_id=relay-1");
}

// How often the platform was asked to delete the session.
int deletes_of(const json& reqs, const std::string& session_id) {
  // Matches on the path's end alone, since the relay_id travels in the query, which is recorded
  // apart from the path.
  int n = 0;
  for (const auto& r : reqs) {
    const std::string path = r["path"].get<std::string>();
    if (r["method"] == "DELETE" && path.ends_with("/sessions/" + session_id)) ++n;
  }
  return n;
}

// Every end of a run after the session was created deletes that session, once.
TEST_F(OpenFlowApi, EveryFailureAfterTheSessionIsCreatedDeletesItOnce) {
  asio::io_context ctx;
  tcp::acceptor taken(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::uint16_t port = taken.local_endpoint().port();
  // client_ws_url set to null or to a number both count as missing. A held port fails the bind,
  // and the relay on port 1 refuses.
  struct Case {
    std::string name;
    json session_template;
    std::optional<std::uint16_t> port;
    std::string error;  // the whole text, or its start when it ends with "..."
  } cases[] = {
      {"no client_ws_url", {{"client_ws_url", nullptr}}, std::nullopt, "response has no client_ws_url"},
      {"client_ws_url not a string", {{"client_ws_url", 7}}, std::nullopt, "response has no client_ws_url"},
      {"port in use", json::object(), port,
       "cannot listen on 127.0.0.1:" + std::to_string(port) + ": Address already in use"},
      {"relay refuses", json::object(), std::nullopt, "websocket: ..."},
  };
  for (const auto& c : cases) {
    // Each case starts from a reset platform with its own session template. The empty template
    // leaves the default answer in place.
    platform.control("POST", "/_api/reset");
    platform.seed_tunnels("12345", json::parse(R"({"t1":{"name":"db","port":5432,"protocol":"tcp"}})"));
    platform.control("PUT", "/_api/session-template", c.session_template.dump());
    OpenArgs args = open_args(platform.base_url(), 0);
    args.port = c.port;
    const FlowRun r = run(args);
    ASSERT_FALSE(r.result) << c.name;
    const std::string shown = r.result.error().display();
    // Relay errors carry system text after "websocket: ", so only the start is compared.
    if (c.error.ends_with("...")) {
      EXPECT_TRUE(shown.starts_with(c.error.substr(0, c.error.size() - 3))) << c.name << ": " << shown;
    } else {
      EXPECT_EQ(shown, c.error) << c.name;
    }
    EXPECT_EQ(r.err, "session closed\n") << c.name;
    EXPECT_EQ(deletes_of(platform.requests(), "sess-1"), 1) << c.name;
    EXPECT_EQ(request_lines(platform.requests()).back(),
              "DELETE /api/agents/12345/tunnels/t1/sessions/sess-1?relay_id=relay-1")
        << c.name;
    const json sessions = platform.sessions();
    // Exactly one session exists and it is marked deleted, so no second session was created along
    // the way.
    ASSERT_EQ(sessions.size(), 1u) << c.name;
    EXPECT_EQ(sessions[0]["deleted"], true) << c.name;
  }
}

// The whole flow through the development relay, with a device end serving a local echo service.
class OpenFlowRelay : public ::testing::Test {
 protected:
  testing::DevPlatform dev;
  const std::string base = "http://127.0.0.1:" + std::to_string(dev.port());
  const std::string session_id = "s-open";

  // The session is registered with the relay before either end dials it.
  void SetUp() override { dev.add_session(session_id); }

  void put(const std::string& target, const json& body) {
    const auto [status, text] = dev.request("PUT", target, body.dump());
    ASSERT_EQ(status, 200) << text;
  }

  // Sets the host and port the device end connects to, and an expiry in milliseconds from now. For
  // example, 150 s is later shown as "2 min".
  void pin_session(std::uint16_t target_port, std::uint64_t expires_in_secs) {
    put("/_api/session-template", {{"session_id", session_id},
                                   {"target_host", "127.0.0.1"},
                                   {"target_port", target_port},
                                   {"expires_at", (unix_now_secs() + expires_in_secs) * 1000}});
  }

  CancellationToken device_stop;
  CancellationToken device_done;

  // The device end: dials the relay and serves the session until device_stop.
  asio::awaitable<void> device_end(std::uint16_t target_port) {
    // The device end dials with the device role and the same session id that the client end uses.
    auto conn = co_await dial::connect(dev.ws_url(), proto::msg::Role::device, session_id, "device-token");
    if (!conn) throw std::runtime_error("device dial: " + conn.error().display());
    device::SessionInfo info{session_id, "127.0.0.1", target_port, proto::msg::Protocol::tcp,
                             unix_now_secs() + 3600, "12345", "t1", "relay-1"};
    device::SessionStats stats;
    (void)co_await device::serve_device_session(std::move(*conn), info, device_stop, stats);
    // Tells open_then_stop_device that the device connection has closed.
    device_done.cancel();
  }

  // Runs the flow, then stops the device end and waits until it has closed its connection.
  asio::awaitable<CommandResult<OpenOutcome>> open_then_stop_device(OpenArgs args) {
    // After the flow returns, the device end is stopped and awaited, so its relay connection
    // closes before the run ends.
    auto r = co_await open_tunnel(std::move(args));
    device_stop.cancel();
    co_await device_done.wait();
    co_return r;
  }

  json requests() { return json::parse(dev.get("/_api/requests")); }
  json sessions() { return json::parse(dev.get("/_api/sessions")); }
};

asio::awaitable<void> echo_server(tcp::acceptor acceptor) {
  for (;;) {
    auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // Each connection echoes in its own coroutine until a read fails, for example when the peer
    // closes.
    asio::co_spawn(acceptor.get_executor(), [s = std::move(sock)]() mutable -> asio::awaitable<void> {
      char buf[1024];
      for (;;) {
        auto [rec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (rec) co_return;
        co_await asio::async_write(s, asio::buffer(buf, n), asio::as_tuple(asio::use_awaitable));
      }
    }, asio::detached);
  }
}

// Connects to the local listener (retrying until it is there), checks an echo, then presses Ctrl-C.
asio::awaitable<std::string> use_tunnel_then_ctrl_c(std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  std::string echoed;
  // Up to 200 tries 50 ms apart, about 10 s in all, because the listener exists only after the
  // flow has created the session and bound the port.
  for (int attempt = 0; attempt < 200 && echoed.empty(); ++attempt) {
    tcp::socket s(ex);
    auto [ec] = co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                         asio::as_tuple(asio::use_awaitable));
    if (!ec) {
      co_await asio::async_write(s, asio::buffer(std::string("ping")), asio::as_tuple(asio::use_awaitable));
      char buf[4];
      // async_read waits for all 4 bytes of "ping", so a partial echo cannot pass.
      auto [rec, n] = co_await asio::async_read(s, asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (!rec) echoed.assign(buf, n);
    }
    if (echoed.empty()) {
      timer.expires_after(50ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
  }
  // Ctrl-C only once the stop token's watcher has its handler in place.
  for (int i = 0; i < 200; ++i) {
    // While the handler is still SIG_DFL, a SIGINT would terminate the whole test process instead
    // of closing the tunnel. The wait is up to 200 × 10 ms.
    struct sigaction now {};
    ::sigaction(SIGINT, nullptr, &now);
    if (now.sa_handler != SIG_DFL) break;
    timer.expires_after(10ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
  ::kill(::getpid(), SIGINT);
  co_return echoed;
}

TEST_F(OpenFlowRelay, ForwardsUntilCtrlCThenDeletesTheSession) {
  put("/_api/tunnels/12345", json::parse(R"({"t1":{"name":"web","port":8080,"protocol":"tcp"}})"));
  const std::uint16_t port = free_port();
  OpenArgs args = open_args(base, port);
  ::testing::internal::CaptureStderr();
  std::string echoed;
  auto result = testing::run_async([&]() -> asio::awaitable<CommandResult<OpenOutcome>> {
    auto ex = co_await asio::this_coro::executor;
    // The echo service listens on a port the OS picks, and that port becomes the session's target.
    tcp::acceptor echo(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::uint16_t echo_port = echo.local_endpoint().port();
    pin_session(echo_port, 150);
    asio::co_spawn(ex, echo_server(std::move(echo)), asio::detached);
    asio::co_spawn(ex, device_end(echo_port), asio::detached);
    // The completion handler ignores any exception and stores the echoed text for the check below.
    asio::co_spawn(ex, use_tunnel_then_ctrl_c(port), [&](std::exception_ptr, std::string e) { echoed = e; });
    // The flow runs in the same io_context as the echo service, the device end and the client.
    co_return co_await open_then_stop_device(std::move(args));
  });
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(result) << result.error().display() << "\n" << err;
  // Ctrl-C ends the tunnel normally, with exit code 0.
  EXPECT_EQ(result->exit_code, 0);
  EXPECT_EQ(echoed, "ping");
  // A lifetime of 150 s shows as "2 min".
  EXPECT_EQ(err, "Tunnel \"web\" on 12345 is open at 127.0.0.1:" + std::to_string(port) +
                     " for 2 min. Ctrl-C closes it.\nsession closed\n");
  const auto s = sessions();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0]["deleted"], true);
}

// Puts a fake ssh script first on PATH for the object's lifetime, then restores PATH and removes
// the directory.
class FakeSsh {
 public:
  // The script runs with PATH holding only its own directory; {args} names the file for "$@".
  explicit FakeSsh(const std::string& script_body) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velmor-ssh-XXXXXX").string();
    // mkdtemp replaces XXXXXX in place with a unique name and creates the directory.
    dir_ = ::mkdtemp(tmpl.data());
    // An empty script leaves no ssh in the directory, and PATH then holds nothing else, so ssh
    // cannot be found.
    if (!script_body.empty()) {
      std::string body = script_body;
      // The six characters of {args} become the args file path, so the script writes each argument
      // on its own line there.
      body.replace(body.find("{args}"), 6, args_file().string());
      std::ofstream(dir_ / "ssh") << "#!/bin/sh\n" << body;
      // owner_all includes execute permission, which the script needs to be run.
      std::filesystem::permissions(dir_ / "ssh", std::filesystem::perms::owner_all);
    }
    old_path_ = std::getenv("PATH");
    ::setenv("PATH", dir_.c_str(), 1);
  }
  ~FakeSsh() {
    ::setenv("PATH", old_path_.c_str(), 1);
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path args_file() const { return dir_ / "args"; }

 private:
  std::filesystem::path dir_;
  std::string old_path_;
};

TEST_F(OpenFlowRelay, SshCreatesTheTunnelRunsSshAndPassesItsExitCode) {
  // The device's type carries the ssh user name root, which appears in the destination
  // root@localhost.
  put("/_api/devices", json::parse(R"([{"id":"12345","name":"pump","type":{"config":{"ssh_username":"root"}}}])"));
  // The fake ssh records its arguments and exits with 3, which the flow must return as its exit
  // code.
  FakeSsh ssh("printf '%s\\n' \"$@\" > {args}\nexit 3\n");
  const std::uint16_t port = free_port();
  OpenArgs args = open_args(base, port);
  args.ssh = true;
  // As the argv check shows, "-L 8080:localhost:80 -v" is placed before the destination and "ls
  // -la" after it.
  args.ssh_args = {"-L", "8080:localhost:80", "-v", "ls", "-la"};
  ::testing::internal::CaptureStderr();
  auto result = testing::run_async([&]() -> asio::awaitable<CommandResult<OpenOutcome>> {
    auto ex = co_await asio::this_coro::executor;
    // Target port 22 with a lifetime of 3630 s, shown as "60 min".
    pin_session(22, 3630);
    asio::co_spawn(ex, device_end(22), asio::detached);
    co_return co_await open_then_stop_device(std::move(args));
  });
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(result) << result.error().display() << "\n" << err;
  EXPECT_EQ(result->exit_code, 3);
  // No tunnels are seeded, so the flow creates one named SSH for port 22 before opening it.
  EXPECT_EQ(err, "Created tunnel \"SSH\" (localhost:22, user root) on 12345.\n"
                 "Tunnel \"SSH\" on 12345 is open at 127.0.0.1:" + std::to_string(port) +
                     " for 60 min. Ctrl-C closes it.\nsession closed\n");
  std::ifstream in(ssh.args_file());
  std::vector<std::string> argv;
  for (std::string line; std::getline(in, line);) argv.push_back(line);
  // -p points ssh at the local listener, and HostKeyAlias makes ssh look up host keys under the
  // device id instead of localhost.
  EXPECT_EQ(argv, (std::vector<std::string>{"-p", std::to_string(port), "-o", "HostKeyAlias=12345", "-L",
                                            "8080:localhost:80", "-v", "root@localhost", "ls", "-la"}));
  const auto lines = request_lines(requests());
  // Of the five requests, the second fetches the device and the third creates the tunnel.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[1], "GET /devices/12345/");
  EXPECT_EQ(lines[2], "POST /api/agents/12345/tunnels");
}

TEST_F(OpenFlowRelay, MissingSshOrUnsafeDestinationEndsWithAnErrorAfterClosing) {
  // t1's user name starts with "-", while t2 is an http tunnel on port 80.
  put("/_api/tunnels/12345", json::parse(R"({"t1":{"name":"SSH","port":22,"protocol":"tcp","username":"-oProxyCommand=x"},
                                             "t2":{"name":"web","port":80,"protocol":"http"}})"));
  FakeSsh no_ssh("");
  struct Case {
    std::string tunnel, error;
  } cases[] = {
      {"t2", "cannot start ssh: No such file or directory"},
      {"t1", "cannot start ssh: the destination \"-oProxyCommand=x@localhost\" begins with \"-\""},
  };
  for (const auto& c : cases) {
    OpenArgs args = open_args(base, 0);
    args.ssh = true;
    args.tunnel = c.tunnel;
    ::testing::internal::CaptureStderr();
    auto result = testing::run_async([&]() -> asio::awaitable<CommandResult<OpenOutcome>> {
      auto ex = co_await asio::this_coro::executor;
      pin_session(22, 3600);
      // The previous case cancelled both tokens, and each case needs tokens that are not yet
      // cancelled.
      device_stop = CancellationToken();
      device_done = CancellationToken();
      asio::co_spawn(ex, device_end(22), asio::detached);
      co_return co_await open_then_stop_device(std::move(args));
    });
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(result) << err;
    // The t2 case shows that ssh is started even for an http tunnel, and it fails only because
    // PATH holds no ssh.
    EXPECT_EQ(result.error().display(), c.error);
    // "session closed\n" is 15 characters, and only the end of stderr is checked because earlier
    // lines differ by case.
    EXPECT_EQ(err.substr(err.size() - 15), "session closed\n") << err;
  }
}

}  // namespace
}  // namespace velmor_tunnel::app

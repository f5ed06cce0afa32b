// `open` and `ssh` through the whole path: the fake platform APIs hand out the session, the
// device end serves it on the development relay, and the program forwards a local port (open)
// or runs the real ssh client against it (ssh) until the end, then deletes the session.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "echo_server.hpp"
#include "program.hpp"
#include "sshd_server.hpp"
#include "support/devplatform.hpp"

using namespace velmor_tunnel::e2e;
using velmor_tunnel::testing::DevPlatform;
using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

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

// A relay that never completes the WebSocket upgrade keeps the relay connect busy; Ctrl-C then
// closes the session first and still ends the program as Ctrl-C does.
TEST_F(PlatformRun, CtrlCWhileTheRelayConnectsClosesTheSession) {
  put("/_api/tunnels/dev-1", {{"tun-1", {{"name", "web"}, {"port", 80}, {"protocol", "tcp"}}}});
  put("/_api/session-template", {{"session_id", "s1"}});
  platform.set_behaviour(R"({"upgrade_never": true})");
  Program open({"open", "pump", "web"}, user_env());
  const auto upgrade_asked = [&] { return !json::parse(platform.state())["upgrades"].empty(); };
  for (const auto end = Clock::now() + 20s; !upgrade_asked() && Clock::now() < end;) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(upgrade_asked()) << open.err();
  EXPECT_TRUE(open.wait_for_handler(SIGINT, 5s));
  open.signal(SIGINT);
  const auto o = open.finish();
  EXPECT_EQ(o.status, 128 + SIGINT) << o.err;
  EXPECT_EQ(o.err, "session closed\n");
  EXPECT_EQ(requests().back(), DELETE_S1);
}

// The data API of device 12345: answers its tunnel list and the session creation, and takes every
// other request (the session deletion, the relay's WebSocket upgrade) without ever answering;
// optionally answers the session creation late and the deletion at once.
struct StallingApiOptions {
  std::chrono::milliseconds session_delay{0};
  bool answer_deletes = false;
};

class StallingApi {
 public:
  explicit StallingApi(StallingApiOptions options = {}) : options_(options) {
    fd_ = listen_loopback(port_, 0, 16, "stalling api");
    thread_ = std::thread([this] { loop(); });
  }
  ~StallingApi() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api"; }
  // Waits until a request "METHOD target" has come.
  bool wait_for(const std::string& request, std::chrono::milliseconds limit = 20s) const {
    for (const auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(5ms)) {
      std::lock_guard lock(mu_);
      for (const auto& r : requests_) {
        if (r == request) return true;
      }
    }
    return false;
  }
  int count(const std::string& request) const {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count(requests_.begin(), requests_.end(), request));
  }

 private:
  // An answer held back until its time, for the connection at fds[index].
  struct Pending {
    std::size_t index;
    int fd;
    Clock::time_point due;
    std::string bytes;
  };
  void loop() {
    std::vector<pollfd> fds{{fd_, POLLIN, 0}};
    std::vector<std::string> input{""};
    char buf[4096];
    while (!stop_) {
      // A timeout goes on too: held-back answers fall due without any input.
      if (poll(fds.data(), fds.size(), 20) < 0) continue;
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        const ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
          close(fds[i].fd);
          fds[i].fd = -1;
          continue;
        }
        input[i].append(buf, static_cast<std::size_t>(n));
        serve(i, fds[i].fd, input[i]);
      }
      for (auto p = pending_.begin(); p != pending_.end();) {
        if (p->due > Clock::now()) {
          ++p;
          continue;
        }
        if (fds[p->index].fd == p->fd) (void)!write(p->fd, p->bytes.data(), p->bytes.size());
        p = pending_.erase(p);
      }
      if (fds[0].revents & POLLIN) {
        const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          fds.push_back({c, POLLIN, 0});
          input.emplace_back();
        }
      }
    }
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].fd >= 0) close(fds[i].fd);
    }
  }

  // Takes the complete requests at the start of in; answers the two known ones.
  void serve(std::size_t index, int fd, std::string& in) {
    for (std::size_t head_end; (head_end = in.find("\r\n\r\n")) != std::string::npos;) {
      std::string head = in.substr(0, head_end);
      for (auto& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      std::size_t body = 0;
      if (const auto at = head.find("\r\ncontent-length:"); at != std::string::npos) {
        body = std::stoul(head.substr(at + 18));
      }
      if (in.size() < head_end + 4 + body) return;
      const std::string line = in.substr(0, in.find(" HTTP/"));
      in.erase(0, head_end + 4 + body);
      {
        std::lock_guard lock(mu_);
        requests_.push_back(line);
      }
      std::string answer;
      if (options_.answer_deletes && line.starts_with("DELETE /api/agents/12345/tunnels/tun-1/sessions/")) {
        const std::string no_content = "HTTP/1.1 204 No Content\r\n\r\n";
        if (write(fd, no_content.data(), no_content.size()) != static_cast<ssize_t>(no_content.size())) return;
        continue;
      }
      if (line == "GET /api/agents/12345/channels/tunnels/aggregate") {
        answer = R"({"data":{"tunnels":{"tun-1":{"name":"web","port":80,"protocol":"tcp"}}}})";
      } else if (line == "POST /api/agents/12345/tunnels/tun-1/sessions") {
        answer = json{{"client_ws_url", "ws://127.0.0.1:" + std::to_string(port_) + "/relay"},
                      {"session_id", "s1"},
                      {"relay_id", "r1"}}
                     .dump();
      } else {
        return;
      }
      const std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(answer.size()) + "\r\n\r\n" + answer;
      if (line.ends_with("/sessions") && options_.session_delay.count() > 0) {
        pending_.push_back({index, fd, Clock::now() + options_.session_delay, out});
        continue;
      }
      if (write(fd, out.data(), out.size()) != static_cast<ssize_t>(out.size())) return;
    }
  }

  StallingApiOptions options_;
  std::vector<Pending> pending_;  // used by the server thread only
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// Ctrl-C during the relay connect while the session's deletion hangs: a second Ctrl-C ends the
// program at once; without one the close is given its 5 s and no more. Killed by SIGINT either way.
TEST(CtrlCBeforeForwarding, ClosingIsBoundedAndASecondCtrlCEndsItAtOnce) {
  for (const bool second : {true, false}) {
    StallingApi api;
    Program open({"open", "12345", "web"}, {{"VELMOR_TOKEN", "user-token"},
                                            {"VELMOR_DATA_ENDPOINT", api.base()},
                                            {"VELMOR_CONTROL_ENDPOINT", api.base()}});
    ASSERT_TRUE(api.wait_for("GET /relay")) << open.err();
    ASSERT_TRUE(open.wait_for_handler(SIGINT, 5s));
    open.signal(SIGINT);
    ASSERT_TRUE(api.wait_for("DELETE /api/agents/12345/tunnels/tun-1/sessions/s1?relay_id=r1")) << open.err();
    const auto start = Clock::now();
    if (second) open.signal(SIGINT);
    const auto o = open.finish(15s);
    const auto took = Clock::now() - start;
    EXPECT_EQ(o.status, 128 + SIGINT) << second;
    EXPECT_EQ(o.err, "") << second;
    if (second) {
      EXPECT_LT(took, 2s);
    } else {
      EXPECT_GT(took, 3s);
      EXPECT_LT(took, 8s);
    }
  }
}

// Ctrl-C while the session is being created (its answer comes late) or just after: the program
// learns the session from the answer, deletes it once and ends as Ctrl-C does.
TEST(CtrlCBeforeForwarding, CtrlCWhileTheSessionIsCreatedDeletesIt) {
  const std::string post = "POST /api/agents/12345/tunnels/tun-1/sessions";
  const std::string del = "DELETE /api/agents/12345/tunnels/tun-1/sessions/s1?relay_id=r1";
  for (const auto after_post : {0ms, 150ms, 600ms}) {
    StallingApi api({.session_delay = 300ms, .answer_deletes = true});
    Program open({"open", "12345", "web"}, {{"VELMOR_TOKEN", "user-token"},
                                            {"VELMOR_DATA_ENDPOINT", api.base()},
                                            {"VELMOR_CONTROL_ENDPOINT", api.base()}});
    ASSERT_TRUE(api.wait_for(post)) << open.err();
    std::this_thread::sleep_for(after_post);
    open.signal(SIGINT);
    const auto o = open.finish(15s);
    EXPECT_EQ(o.status, 128 + SIGINT) << after_post.count() << "\n" << o.err;
    EXPECT_EQ(o.err, "session closed\n") << after_post.count();
    EXPECT_EQ(api.count(del), 1) << after_post.count();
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

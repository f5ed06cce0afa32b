// Faults through the development relay, whole program: the relay dying mid-transfer, streams the
// relay opens toward a client end, and a burst of local connections dropped at once.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "echo_server.hpp"
#include "program.hpp"
#include "support/devplatform.hpp"
#include "velmor_tunnel/proto/msg/codec.hpp"

using namespace velmor_tunnel::e2e;
using velmor_tunnel::testing::DevPlatform;
using velmor_tunnel::testing::DevPlatformOptions;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const Env LOGS = {{"VELMOR_LOG", "info"}, {"NO_COLOR", "1"}, {"TUNNEL_DEVICE_TOKEN", "device-token"}};
constexpr std::size_t MiB = 1 << 20;

template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = 30s) {
  const auto end = Clock::now() + limit;
  while (!cond()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}


bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// A loopback TCP target that reads and discards, counting its open connections and the bytes.
class SinkServer {
 public:
  SinkServer() {
    fd_ = listen_loopback(port_, SOCK_NONBLOCK, 512, "sink");
    thread_ = std::thread([this] { loop(); });
  }
  ~SinkServer() {
    stop_ = true;
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  int live() const { return live_; }
  std::size_t received() const { return received_; }

 private:
  void loop() {
    std::vector<pollfd> fds{{fd_, POLLIN, 0}};
    std::vector<char> buf(256 * 1024);
    while (!stop_) {
      if (poll(fds.data(), fds.size(), 20) <= 0) continue;
      for (std::size_t i = 1; i < fds.size();) {
        if (fds[i].revents != 0) {
          const ssize_t n = read(fds[i].fd, buf.data(), buf.size());
          if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            close(fds[i].fd);
            fds[i] = fds.back();
            fds.pop_back();
            --live_;
            continue;
          }
          if (n > 0) received_ += static_cast<std::size_t>(n);
        }
        ++i;
      }
      if (fds[0].revents & POLLIN) {
        for (int c; (c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;) {
          fds.push_back({c, POLLIN, 0});
          ++live_;
        }
      }
    }
    for (auto& p : fds) close(p.fd);
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> live_{0};
  std::atomic<std::size_t> received_{0};
  std::thread thread_;
};

// A loopback TCP target that writes a few bytes every 20 ms, whatever it receives and even after
// its peer's end, and counts the connections whose writes fail: those its peer has closed.
class TickerServer {
 public:
  TickerServer() {
    fd_ = listen_loopback(port_, SOCK_NONBLOCK, 16, "ticker");
    thread_ = std::thread([this] { loop(); });
  }
  ~TickerServer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  std::uint16_t port() const { return port_; }
  int closed() const { return closed_; }

 private:
  void loop() {
    std::vector<int> conns;
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) > 0) {
        for (int c; (c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;) conns.push_back(c);
      }
      for (auto it = conns.begin(); it != conns.end();) {
        if (send(*it, "tick", 4, MSG_NOSIGNAL) < 0 && errno != EAGAIN) {
          close(*it);
          it = conns.erase(it);
          ++closed_;
        } else {
          ++it;
        }
      }
    }
    for (int c : conns) close(c);
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> closed_{0};
  std::thread thread_;
};

std::vector<std::string> device_args(const std::string& url, std::uint16_t target_port) {
  return {"device", "--relay-url", url, "--session-id", "s1", "--target", "127.0.0.1:" + std::to_string(target_port)};
}

std::vector<std::string> client_args(const char* sub, const std::string& url, std::uint16_t target_port,
                                     std::vector<std::string> more = {}) {
  std::vector<std::string> a{sub, "--relay-url", url, "--session-id", "s1", "--target",
                             "127.0.0.1:" + std::to_string(target_port), "--token", "user-token"};
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

// The framed Open of the pinned target, in hex, for the relay's open action.
std::string open_frame_hex(std::uint16_t port) {
  velmor_tunnel::proto::msg::Open open;
  open.target_host = "127.0.0.1";
  open.target_port = port;
  auto body = velmor_tunnel::proto::msg::encode(open);
  if (!body) throw std::runtime_error("encode Open");
  std::vector<std::byte> frame{std::byte(0), std::byte(0), std::byte(body->size() >> 8), std::byte(body->size() & 0xff)};
  frame.insert(frame.end(), body->begin(), body->end());
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (auto b : frame) {
    hex += digits[std::to_integer<int>(b) >> 4];
    hex += digits[std::to_integer<int>(b) & 15];
  }
  return hex;
}

// proxy's listen option on a free port; nothing for the others.
std::vector<std::string> proxy_listen(const std::string& sub) {
  if (sub != "proxy") return {};
  return {"--listen", "127.0.0.1:" + std::to_string(free_port())};
}

}  // namespace

// The relay dies (SIGKILL, no Close, no GoAway) while 100 MiB flow proxy → relay → device → sink.
// The proxy ends with the dropped relay connection; the device end retries until a relay listens
// on the same port again, and holds no more descriptors than before; the target's connection is
// closed.
TEST(RelayFaults, RelayKilledMidTransfer) {
  SinkServer sink;
  auto relay = std::make_unique<DevPlatform>(DevPlatformOptions{.args = {"--session", "s1"}});
  const std::uint16_t relay_port = relay->port();
  const std::string url = relay->ws_url();
  Program device(device_args(url, sink.port()), LOGS);
  ASSERT_TRUE(device.wait_for_err("device session connected sid=s1")) << device.err();
  const int device_fds = open_fd_count(device.pid());
  const std::string device_fds_before = open_fds(device.pid());

  const std::uint16_t listen = free_port();
  Program proxy(client_args("proxy", url, sink.port(), {"--listen", "127.0.0.1:" + std::to_string(listen)}), LOGS);
  ASSERT_TRUE(proxy.wait_for_err("local proxy listening")) << proxy.err();
  const int fd = connect_local(listen);
  ASSERT_GE(fd, 0);

  // The writer kills the relay itself once the data is moving, then keeps writing until the
  // connection fails.
  std::size_t sent = 0;
  std::size_t at_kill = 0;
  std::thread writer([&] {
    const std::vector<char> chunk(MiB, 'x');
    while (sent < 100 * MiB) {
      const ssize_t n = send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
      if (at_kill == 0 && sink.received() >= 8 * MiB) {
        at_kill = sink.received();
        relay->kill();
      }
    }
    close(fd);
  });
  const auto o = proxy.finish(60s);
  writer.join();
  ASSERT_GT(at_kill, 0u) << "the relay was never killed; sent " << sent;
  EXPECT_EQ(o.status, 1) << o.err;
  EXPECT_TRUE(ends_with(o.err, "Error: session closed by relay: relay connection dropped\n")) << o.err;
  EXPECT_LT(sent, 100 * MiB);
  EXPECT_LT(sink.received(), 100 * MiB);

  ASSERT_TRUE(device.wait_for_err(" WARN velmor_tunnel::device: session dropped: ")) << device.err();
  ASSERT_TRUE(device.wait_for_err(" WARN velmor_tunnel::device: connect failed: websocket: ")) << device.err();
  EXPECT_TRUE(eventually([&] { return sink.live() == 0; })) << sink.live() << " target connections left";

  relay = std::make_unique<DevPlatform>(DevPlatformOptions{.args = {"--session", "s1"}, .port = relay_port});
  EXPECT_TRUE(eventually([&] { return count(device.err(), "device session connected sid=s1") == 2; }, 60s))
      << device.err();
  // No more than before: a descriptor that was open only for a moment at the first count (CI once
  // saw one more then than ever after) is no leak.
  EXPECT_TRUE(eventually([&] { return open_fd_count(device.pid()) <= device_fds; }))
      << open_fd_count(device.pid()) << " descriptors, " << device_fds << " before\nbefore:\n"
      << device_fds_before << "now:\n" << open_fds(device.pid());

  EXPECT_TRUE(device.wait_for_handler(SIGINT));
  device.signal(SIGINT);
  const auto d = device.finish();
  EXPECT_EQ(d.status, 0) << d.err;
  const std::string ended = "session ended: SessionStats { streams_opened: 1, streams_refused: 0, reconnects: ";
  const auto at = d.err.find(ended);
  ASSERT_NE(at, std::string::npos) << d.err;
  // The dropped session and at least one dial while no relay listened.
  EXPECT_GE(std::stoi(d.err.substr(at + ended.size())), 2) << d.err;
}

// A local connection reset while its target goes on talking: the reset passes the relay as a
// reset, not as an end of stream, so the device end drops its target connection, although the
// target itself never ends it.
TEST(RelayFaults, LocalResetReachesTheDeviceEndsTarget) {
  TickerServer ticker;
  DevPlatform relay({.args = {"--session", "s1"}});
  Program device(device_args(relay.ws_url(), ticker.port()), LOGS);
  ASSERT_TRUE(device.wait_for_err("device session connected sid=s1")) << device.err();
  const std::uint16_t listen = free_port();
  Program proxy(client_args("proxy", relay.ws_url(), ticker.port(), {"--listen", "127.0.0.1:" + std::to_string(listen)}),
                LOGS);
  ASSERT_TRUE(proxy.wait_for_err("local proxy listening")) << proxy.err();
  const int fd = connect_local(listen);
  ASSERT_GE(fd, 0);
  const timeval limit{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char tick[4];
  ASSERT_EQ(recv(fd, tick, sizeof tick, MSG_WAITALL), 4);  // the stream reaches the target
  const linger reset{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  close(fd);
  EXPECT_TRUE(eventually([&] { return ticker.closed() == 1; }, 10s)) << device.err();

  EXPECT_TRUE(proxy.wait_for_handler(SIGINT));
  proxy.signal(SIGINT);
  EXPECT_EQ(proxy.finish().status, 0);
  EXPECT_TRUE(device.wait_for_handler(SIGINT));
  device.signal(SIGINT);
  EXPECT_EQ(device.finish().status, 0);
}

// A client end never takes the streams the relay opens toward it: the first one ends its relay
// connection, however many follow (more than the inbound queue's 16).
TEST(RelayFaults, StreamsOpenedTowardAClientEndIt) {
  EchoServer echo;
  DevPlatform relay({.args = {"--session", "s1"}});
  Program device(device_args(relay.ws_url(), echo.port()), LOGS);
  ASSERT_TRUE(device.wait_for_err("device session connected sid=s1")) << device.err();

  struct Case {
    const char* sub;
    std::string error;
  };
  for (const Case& c : {Case{"proxy", "Error: session closed by relay: relay connection dropped\n"},
                        Case{"stdio", "Error: io: Session shutdown\n"}}) {
    SCOPED_TRACE(c.sub);
    Program p(client_args(c.sub, relay.ws_url(), echo.port(), proxy_listen(c.sub)), LOGS);
    if (std::string(c.sub) == "proxy") {
      ASSERT_TRUE(p.wait_for_err("local proxy listening")) << p.err();
    } else {
      p.write_stdin("ping\n");
      ASSERT_TRUE(p.wait_for_out("ping\n")) << p.err();
    }
    // Later opens may fail once the connection is gone; the answer does not matter.
    (void)relay.request("POST", "/_relay/sessions/s1/client/open", R"({"count":20})");
    const auto o = p.finish(20s);
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_TRUE(ends_with(o.err, c.error)) << o.err;
  }
  EXPECT_TRUE(device.wait_for_handler(SIGINT));
  device.signal(SIGINT);
  const auto d = device.finish();
  EXPECT_EQ(d.status, 0) << d.err;
}

// The relay opens 70 streams toward velmor-tunnel device, each with an Open for the pinned target:
// with the control stream that makes 64 open streams after the 63rd, so the rest are reset and
// never reach the target; Ctrl-C then ends the 63 and their target connections.
TEST(RelayFaults, DeviceEndTakesNoMoreThanItsStreamLimit) {
  SinkServer sink;
  DevPlatform relay({.args = {"--session", "s1"}});
  Program device(device_args(relay.ws_url(), sink.port()), LOGS);
  ASSERT_TRUE(device.wait_for_err("device session connected sid=s1")) << device.err();
  const std::string body = R"({"count":70,"data_hex":")" + open_frame_hex(sink.port()) + R"("})";
  // Writing on a stream that was already reset may end the action early; 64 are always tried.
  (void)relay.request("POST", "/_relay/sessions/s1/device/open", body);
  EXPECT_TRUE(eventually([&] { return count(device.err(), "stream open sid=s1") >= 63 && sink.live() >= 63; }))
      << sink.live() << "\n" << device.err();
  EXPECT_EQ(sink.live(), 63);
  EXPECT_EQ(count(device.err(), "stream open sid=s1"), 63u);

  EXPECT_TRUE(device.wait_for_handler(SIGINT));
  device.signal(SIGINT);
  const auto d = device.finish();
  EXPECT_EQ(d.status, 0) << d.err;
  EXPECT_NE(d.err.find("session ended: SessionStats { streams_opened: 63, streams_refused: 0, reconnects: 0 }"),
            std::string::npos)
      << d.err;
  EXPECT_TRUE(eventually([&] { return sink.live() == 0; })) << sink.live();
}

// 10,000 local connections opened at once and reset together: the proxy survives, serves the next
// connection, gives back every descriptor and ends cleanly on Ctrl-C.
TEST(RelayFaults, TenThousandConnectionsDroppedAtOnce) {
  constexpr int N = 10000;
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  const rlim_t want = N + 2048;
  if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < want) GTEST_SKIP() << "RLIMIT_NOFILE hard limit too low";
  if (lim.rlim_cur < want) {
    lim.rlim_cur = want;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
  }

  SinkServer sink;
  DevPlatform relay({.args = {"--session", "s1"}});
  Program device(device_args(relay.ws_url(), sink.port()), LOGS);
  ASSERT_TRUE(device.wait_for_err("device session connected sid=s1")) << device.err();
  const std::uint16_t listen = free_port();
  Program proxy(client_args("proxy", relay.ws_url(), sink.port(), {"--listen", "127.0.0.1:" + std::to_string(listen)}),
                LOGS);
  ASSERT_TRUE(proxy.wait_for_err("local proxy listening")) << proxy.err();

  // One forwarded connection first, so that the baselines include what the first one sets up.
  auto one_connection = [&](const std::string& text) {
    const int fd = connect_local(listen);
    if (fd < 0) return false;
    sockaddr_in me{};
    socklen_t len = sizeof me;
    getsockname(fd, reinterpret_cast<sockaddr*>(&me), &len);
    const std::string line = "closed peer=127.0.0.1:" + std::to_string(ntohs(me.sin_port)) + " up=" +
                             std::to_string(text.size()) + " down=0";
    exchange(fd, text, 120000);  // the sink answers nothing and closes after our end
    return proxy.wait_for_err(line, 120s);
  };
  ASSERT_TRUE(one_connection("warm-up")) << proxy.err();
  ASSERT_TRUE(eventually([&] { return sink.live() == 0; }));
  const int proxy_fds = open_fd_count(proxy.pid());
  const int device_fds = open_fd_count(device.pid());

  std::vector<int> fds;
  fds.reserve(N);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(listen);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < N; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0) << "socket " << i << ": " << strerror(errno);
    const int r = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ASSERT_TRUE(r == 0 || errno == EINPROGRESS) << strerror(errno);
    fds.push_back(fd);
  }
  // Give the handshakes a moment (the listen backlog holds only so many), then reset them all.
  std::vector<pollfd> pending;
  for (int fd : fds) pending.push_back({fd, POLLOUT, 0});
  int established = 0;
  const auto until = Clock::now() + 3s;
  while (!pending.empty() && Clock::now() < until) {
    if (poll(pending.data(), pending.size(), 50) <= 0) continue;
    std::vector<pollfd> still;
    for (auto& p : pending) {
      if (p.revents == 0) {
        still.push_back(p);
        continue;
      }
      int err = 0;
      socklen_t len = sizeof err;
      getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err == 0) ++established;
    }
    pending.swap(still);
  }
  const linger reset{1, 0};
  for (int fd : fds) {
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(fd);
  }
  RecordProperty("established", established);
  EXPECT_GT(established, 0);

  ASSERT_TRUE(one_connection("after the burst")) << proxy.err().substr(0, 4000);
  EXPECT_TRUE(eventually([&] { return open_fd_count(proxy.pid()) == proxy_fds; }, 120s))
      << open_fd_count(proxy.pid()) << " descriptors, " << proxy_fds << " before";
  EXPECT_TRUE(eventually([&] { return open_fd_count(device.pid()) == device_fds; }, 120s))
      << open_fd_count(device.pid()) << " descriptors, " << device_fds << " before";
  EXPECT_TRUE(eventually([&] { return sink.live() == 0; }, 120s)) << sink.live();

  EXPECT_TRUE(proxy.wait_for_handler(SIGINT));
  proxy.signal(SIGINT);
  const auto o = proxy.finish();
  EXPECT_EQ(o.status, 0) << o.err.substr(0, 4000);
  EXPECT_EQ(o.err.find("Error: "), std::string::npos);
  EXPECT_TRUE(device.wait_for_handler(SIGINT));
  device.signal(SIGINT);
  EXPECT_EQ(device.finish().status, 0);
}

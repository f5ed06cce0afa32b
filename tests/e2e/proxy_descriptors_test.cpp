// The proxy out of file descriptors, whole program: accepting pauses instead of ending the
// tunnel, the connections it holds keep flowing, and the waiting ones are served once
// descriptors are free again.

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "echo_server.hpp"
#include "program.hpp"
#include "support/devplatform.hpp"

using namespace velmor_tunnel::e2e;
using velmor_tunnel::testing::DevPlatform;
using namespace std::chrono_literals;

namespace {

constexpr int OPEN_FILES = 64;


std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Every connection says who it is, so that crossed or cut streams show.
std::string payload(int i) {
  std::string s;
  while (s.size() < 3000) s += "connection " + std::to_string(i) + ";";
  return s;
}

// Sends data and reads as many bytes back, leaving the connection open.
std::string round_trip(int fd, const std::string& data, int timeout_ms = 5000) {
  send(fd, data.data(), data.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[8192];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (got.size() < data.size() && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

TEST(ProxyDescriptors, RunningOutPausesAcceptingWhileHeldConnectionsFlow) {
#if defined(__SANITIZE_ADDRESS__)
  // Out of descriptors, the sanitizers' own memory probe (it needs a pipe) fails and UBSan then
  // reports a false "invalid vptr" in the child.
  GTEST_SKIP() << "needs a child without sanitizers";
#endif
  DevPlatform relay({.args = {"--answer-open", "echo", "--session", "s1"}});
  const std::uint16_t listen = free_port();
  Program proxy({"proxy", "--relay-url", relay.ws_url(), "--session-id", "s1", "--target", "127.0.0.1:7", "--token",
                 "user-token", "--listen", "127.0.0.1:" + std::to_string(listen)},
                {{"VELMOR_LOG", "info"}, {"NO_COLOR", "1"}, {"VELMOR_WORKER_THREADS", "2"}}, {}, {}, OPEN_FILES);
  ASSERT_TRUE(proxy.wait_for_err("local proxy listening")) << proxy.err();

  // Half again as many clients as there are descriptors left, so that the ones left waiting
  // (in the listen backlog) all fit once the held ones are gone.
  const int base = open_fd_count(proxy.pid());
  const int room = OPEN_FILES - base;
  ASSERT_GT(room, 8) << base << " descriptors in use at the start";
  const int clients = room + room / 2;
  std::vector<int> fds;
  for (int i = 0; i < clients; ++i) {
    const int fd = connect_local(listen);
    ASSERT_GE(fd, 0) << "client " << i;
    fds.push_back(fd);
  }
  ASSERT_TRUE(proxy.wait_for_err(" WARN velmor_tunnel::client: accept failed, retrying error=io: Too many open files",
                                 10s))
      << proxy.err();
  // The proxy accepts in connection order, one descriptor per held connection.
  const int held = open_fd_count(proxy.pid()) - base;
  ASSERT_GT(held, 0);
  ASSERT_LT(held, clients);

  for (int i = 0; i < held; ++i) {
    ASSERT_TRUE(round_trip(fds[i], payload(i)) == payload(i)) << "held connection " << i;
  }
  std::this_thread::sleep_for(300ms);  // several more attempts fail meanwhile
  EXPECT_EQ(count(proxy.err(), "accept failed, retrying"), 1u) << proxy.err();

  // Ending the held connections frees their descriptors, and the waiting ones get their turn.
  for (int i = 0; i < held; ++i) {
    ASSERT_TRUE(velmor_tunnel::e2e::exchange(fds[i], payload(i)) == payload(i)) << "held connection " << i;
  }
  for (int i = held; i < clients; ++i) {
    ASSERT_TRUE(velmor_tunnel::e2e::exchange(fds[i], payload(i)) == payload(i)) << "waiting connection " << i;
  }

  ASSERT_TRUE(proxy.wait_for_handler(SIGINT));
  proxy.signal(SIGINT);
  const auto o = proxy.finish(10s);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err.find("Error: "), std::string::npos) << o.err;
}

}  // namespace

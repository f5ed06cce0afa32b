#include <gtest/gtest.h>

#include "endpoints/loopback.hpp"
#include "support/run_async.hpp"
#include "velmor_tunnel/device/connect_target.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace endpoints_test;
using velmor_tunnel::IoError;
using velmor_tunnel::IoErrorKind;
using velmor_tunnel::device::connect_addresses;
using velmor_tunnel::device::connect_target;
using velmor_tunnel::testing::run_async;

namespace {

// The connected peer address, or the error's kind and text.
struct Outcome {
  std::optional<tcp::endpoint> peer;
  IoErrorKind kind = IoErrorKind::other;
  std::string text;
};

// On success only the peer endpoint is kept and the socket is dropped. On failure the kind and
// display text are copied, so they can be compared after run_async returns.
Outcome outcome_of(velmor_tunnel::IoResult<tcp::socket> r) {
  if (r) return {r->remote_endpoint(), {}, {}};
  return {std::nullopt, r.error().kind(), r.error().display()};
}

// Opens and binds an IPv6 acceptor on ::1 at port 0. An error in either step means the ::1 case is
// skipped instead of failing.
bool ipv6_loopback_available() {
  asio::io_context ctx;
  boost::system::error_code ec;
  tcp::acceptor probe(ctx);
  probe.open(tcp::v6(), ec);
  if (!ec) probe.bind(tcp::endpoint(asio::ip::address_v6::loopback(), 0), ec);
  return !ec;
}

}  // namespace

TEST(ConnectTarget, LiteralsAndNamesReachTheListener) {
  struct Case {
    std::string host;
    std::string bind;
  };
  std::vector<Case> cases = {{"127.0.0.1", "127.0.0.1"}, {"localhost", "127.0.0.1"}};
  if (ipv6_loopback_available()) cases.push_back({"::1", "::1"});
  for (const auto& c : cases) {
    auto out = run_async([&]() -> asio::awaitable<Outcome> {
      // Port 0 lets the system pick a free port, which is read back and used both as the connect
      // port and inside the target label.
      tcp::acceptor listener(co_await asio::this_coro::executor,
                             tcp::endpoint(asio::ip::make_address(c.bind), 0));
      auto port = listener.local_endpoint().port();
      co_return outcome_of(co_await connect_target(c.host, port, c.host + ":" + std::to_string(port)));
    });
    // ASSERT stops the loop at the first case that does not connect and prints that case's error
    // text.
    ASSERT_TRUE(out.peer) << c.host << ": " << out.text;
    EXPECT_EQ(out.peer->address(), asio::ip::make_address(c.bind)) << c.host;
  }
}

TEST(ConnectTarget, FailureTexts) {
  // A refused connect names the address; the kind is the system's.
  auto refused = run_async([]() -> asio::awaitable<Outcome> {
    auto port = closed_port(co_await asio::this_coro::executor);
    // The label here equals the address, so this check alone cannot tell which one the error text
    // is built from.
    auto r = co_await connect_target("127.0.0.1", port, "127.0.0.1:" + std::to_string(port));
    auto o = outcome_of(std::move(r));
    EXPECT_EQ(o.text, "127.0.0.1:" + std::to_string(port) + ": Connection refused");
    co_return o;
  });
  EXPECT_EQ(refused.kind, IoErrorKind::connection_refused);

  // A resolver failure is returned as the resolver gave it.
  auto unresolvable = run_async([]() -> asio::awaitable<Outcome> {
    co_return outcome_of(co_await connect_target("no-such-host.invalid", 22, "no-such-host.invalid:22"));
  });
  EXPECT_FALSE(unresolvable.peer);
  EXPECT_FALSE(unresolvable.text.empty());
  // The resolver's own message must come through unchanged; "did not resolve" belongs only to an
  // empty address list.
  EXPECT_EQ(unresolvable.text.find("did not resolve"), std::string::npos) << unresolvable.text;

  // No address at all.
  auto none = run_async([]() -> asio::awaitable<Outcome> {
    const std::string target = "::1:22";
    // With an empty endpoint list nothing is dialled: the result is not_found, and the text is the
    // label followed by " did not resolve". The label is used exactly as given, even though it
    // looks like an IPv6 address with a port.
    co_return outcome_of(co_await connect_addresses(std::vector<tcp::endpoint>{}, target));
  });
  EXPECT_EQ(none.kind, IoErrorKind::not_found);
  EXPECT_EQ(none.text, "::1:22 did not resolve");
}

// A listener whose accept queue is full drops new SYNs, so the connect never answers.
TEST(ConnectTarget, SilentAddressTimesOut) {
  auto out = run_async([]() -> asio::awaitable<Outcome> {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor listener(ex);
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    listener.open(ep.protocol());
    listener.bind(ep);
    // Backlog 0 with no accepts: early connects complete into the queue and are kept open in
    // fillers. Once the queue is full, the next SYN gets no answer and the 100 ms limit expires.
    listener.listen(0);
    auto port = listener.local_endpoint().port();
    std::vector<tcp::socket> fillers;
    Outcome last;
    // At most six attempts, stopping at the first timeout. If none times out, last keeps its
    // default kind, other, and the checks below fail.
    for (int i = 0; i < 6 && last.kind != IoErrorKind::timed_out; ++i) {
      auto r = co_await connect_target("127.0.0.1", port, "t", 100ms);
      if (r) fillers.push_back(std::move(*r)); else last = outcome_of(std::move(r));
    }
    EXPECT_EQ(last.text, "127.0.0.1:" + std::to_string(port) + ": timed out");
    co_return last;
  });
  EXPECT_EQ(out.kind, IoErrorKind::timed_out);
}

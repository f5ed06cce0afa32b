/*
 * Runs the device end's reconnect loop. Each pass checks the stop token and the session's expiry,
 * asks for a token, dials the relay and serves the session, then waits out a backoff delay that
 * the stop token can cut short. A refusal is the only error returned; a stop, the expiry or the
 * relay's Close end the loop with the counters.
 */
#include "velmor_tunnel/device/device_loop.hpp"

#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "velmor_tunnel/core/backoff.hpp"
#include "velmor_tunnel/core/clock.hpp"
#include "velmor_tunnel/device/device_session.hpp"
#include "velmor_tunnel/dial/connect.hpp"
#include "velmor_tunnel/core/log.hpp"

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace velmor_tunnel::device {

namespace {

class FixedToken final : public TokenProvider {
 public:
  explicit FixedToken(std::string token) : token_(std::move(token)) {}
  // Returns a fresh copy on each call, so the caller may move it.
  Result<std::string, std::string> token() override { return std::string(token_); }

 private:
  std::string token_;
};

bool coin_flip() {
  // One generator per thread, seeded once, so no two threads ever share one.
  thread_local std::mt19937 rng{std::random_device{}()};
  return std::bernoulli_distribution(0.5)(rng);
}

// Sleeps for delay unless the stop token fires first; true when the stop token won. When both
// are ready, either may win, drawn at random.
asio::awaitable<bool> stop_during(std::chrono::milliseconds delay, const CancellationToken& stop) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  auto sleep = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto stopped = stop.wait();
  auto race = std::move(sleep) || std::move(stopped);
  co_await std::move(race);
  // The race alone does not say whether both were ready, so the timer's expiry is compared with
  // now. Once it has passed, the sleep counts as done even when the stop completed the race.
  const bool slept = timer.expiry() <= asio::steady_timer::clock_type::now();
  const bool stop_ready = stop.is_cancelled();
  if (slept && stop_ready) co_return coin_flip();
  co_return stop_ready;
}

}  // namespace

std::shared_ptr<TokenProvider> device_token_provider(std::string token) {
  return std::make_shared<FixedToken>(std::move(token));
}

std::string default_relay_id() { return "r1"; }

asio::awaitable<TunnelResult<SessionStats>> device_reconnect_loop(std::string relay_url,
                                                                  std::shared_ptr<TokenProvider> tokens,
                                                                  const SessionInfo& info, CancellationToken stop) {
  Backoff backoff = Backoff::create();
  SessionStats stats;
  const auto& sid = info.session_id;
  while (true) {
    if (stop.is_cancelled()) co_return stats;
    // expires_at is in Unix seconds; reaching it ends the loop before another dial.
    if (unix_now_secs() >= info.expires_at) {
      VT_LOG(log::Level::info, log::TARGET_DEVICE, "session expired", log::field("sid", sid));
      co_return stats;
    }
    // A missing token is only logged; the pass then waits out a backoff and asks again.
    if (auto token = tokens->token(); !token) {
      VT_LOG(log::Level::warn, log::TARGET_DEVICE, "device token unavailable: " + token.error(), log::field("sid", sid));
    } else {
      auto conn = co_await dial::connect(relay_url, proto::msg::Role::device, sid, std::move(*token));
      if (!conn) {
        // A refusal ends the loop at once; any other dial failure is retried.
        if (conn.error().kind() == TunnelError::Kind::Refused) co_return unexpected(std::move(conn).error());
        VT_LOG(log::Level::warn, log::TARGET_DEVICE, "connect failed: " + conn.error().display(), log::field("sid", sid));
      } else {
        // A successful dial resets the backoff, so a later drop starts its delays afresh.
        backoff.reset();
        VT_LOG(log::Level::info, log::TARGET_DEVICE, "device session connected", log::field("sid", sid));
        // stats is passed by reference, so the counts from every session add up.
        auto served = co_await serve_device_session(std::move(*conn), info, stop, stats);
        // Success means the session ended on the stop token or the expiry.
        if (served) co_return stats;
        if (served.error().kind() == TunnelError::Kind::Closed) {
          VT_LOG(log::Level::info, log::TARGET_DEVICE, "relay closed session", log::field("sid", sid),
                 log::field("reason", served.error().text()));
          co_return stats;
        }
        VT_LOG(log::Level::warn, log::TARGET_DEVICE, "session dropped: " + served.error().display(),
               log::field("sid", sid));
      }
    }
    // Counts each pass that reaches here: a missing token, a failed dial or a dropped session.
    ++stats.reconnects;
    if (co_await stop_during(backoff.next_delay(), stop)) co_return stats;
  }
}

}  // namespace velmor_tunnel::device

#include "app/open/session_closer.hpp"

#include <atomic>
#include <chrono>
#include <csignal>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "velmor_tunnel/stop/stop_token.hpp"

namespace velmor_tunnel::app {
namespace asio = boost::asio;

namespace {

// After a Ctrl-C: how long the creation's answer may take to name the session, and then how
// long its deletion may take, before the process ends all the same.
constexpr auto INTERRUPT_ANSWER_LIMIT = std::chrono::seconds{5};
constexpr auto INTERRUPT_CLOSE_LIMIT = std::chrono::seconds{5};

enum class Phase { armed, fired, released };

}  // namespace

// Everything but the phase is used on the strand only.
struct SessionCloser::State {
  State(const asio::any_io_executor& ex, HttpClient c, SessionKey k)
      : strand(asio::make_strand(ex)),
        signals(strand),
        answer_wait(strand),
        close_wait(strand),
        client(std::move(c)),
        key(std::move(k)) {}
  asio::strand<asio::any_io_executor> strand;
  asio::signal_set signals;
  std::atomic<Phase> phase{Phase::armed};
  asio::steady_timer answer_wait;  // cancelled when the answer has come
  asio::steady_timer close_wait;   // cancelled when the deletion has been answered
  HttpClient client;
  SessionKey key;
  bool answered = false;
  bool has_session = false;
  bool close_started = false;
  bool close_done = false;
};

namespace {

using State = SessionCloser::State;

asio::awaitable<void> park_forever() {
  asio::steady_timer never(co_await asio::this_coro::executor);
  for (;;) {
    never.expires_at(asio::steady_timer::time_point::max());
    co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

// On the strand: takes the creation's outcome; true when a Ctrl-C has come first.
asio::awaitable<bool> learn(std::shared_ptr<State> s, std::optional<SessionIds> ids) {
  if (ids) {
    s->key.session_id = std::move(ids->session_id);
    s->key.relay_id = std::move(ids->relay_id);
    s->has_session = true;
  }
  s->answered = true;
  s->answer_wait.cancel();
  co_return s->phase.load() == Phase::fired;
}

// On the strand: the one deletion; a second caller waits for the first one's.
asio::awaitable<void> close_once(std::shared_ptr<State> s) {
  if (!s->has_session) co_return;
  if (s->close_started) {
    if (!s->close_done) co_await s->close_wait.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return;
  }
  s->close_started = true;
  s->close_wait.expires_at(asio::steady_timer::time_point::max());
  co_await close_session(s->client, s->key);
  s->close_done = true;
  s->close_wait.cancel();
}

asio::awaitable<void> close_then_end(std::shared_ptr<State> s) {
  co_await close_once(s);
  end_by_sigint();
}

asio::awaitable<void> close_on_interrupt(std::shared_ptr<State> s) {
  auto [ec, signal_number] = co_await s->signals.async_wait(asio::as_tuple(asio::use_awaitable));
  Phase was = Phase::armed;
  if (ec || !s->phase.compare_exchange_strong(was, Phase::fired)) co_return;
  // A second Ctrl-C from here on ends the process at once.
  std::signal(signal_number, SIG_DFL);
  if (!s->answered) {
    s->answer_wait.expires_after(INTERRUPT_ANSWER_LIMIT);
    co_await s->answer_wait.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  if (s->has_session) {
    // The close runs on its own, so that the limit holds however long the request takes.
    asio::co_spawn(s->strand, close_then_end(s), asio::detached);
    asio::steady_timer limit(s->strand, INTERRUPT_CLOSE_LIMIT);
    co_await limit.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  end_by_sigint();
}

}  // namespace

SessionCloser::SessionCloser(asio::any_io_executor ex, HttpClient client, SessionKey session)
    : s_(std::make_shared<State>(ex, std::move(client), std::move(session))) {
  boost::system::error_code ec;
  s_->signals.add(SIGINT, ec);
  // Without a handler Ctrl-C keeps its default effect, as it had before.
  if (ec) {
    s_->phase = Phase::released;
    return;
  }
  asio::co_spawn(s_->strand, close_on_interrupt(s_), asio::detached);
}

asio::awaitable<void> SessionCloser::created(std::optional<SessionIds> ids) {
  auto told = asio::co_spawn(s_->strand, learn(s_, std::move(ids)), asio::use_awaitable);
  const bool interrupted = co_await std::move(told);
  if (interrupted) co_await park_forever();
}

asio::awaitable<void> SessionCloser::close() {
  auto closing = asio::co_spawn(s_->strand, close_once(s_), asio::use_awaitable);
  co_await std::move(closing);
}

bool SessionCloser::release() {
  Phase was = Phase::armed;
  if (!s_->phase.compare_exchange_strong(was, Phase::released)) return was == Phase::released;
  asio::dispatch(s_->strand, [s = s_] {
    boost::system::error_code ec;
    s->signals.cancel(ec);
    s->signals.clear(ec);
  });
  return true;
}

asio::awaitable<void> SessionCloser::hand_back() {
  if (release()) co_return;
  co_await park_forever();
}

}  // namespace velmor_tunnel::app

#include "velmor_tunnel/stop/stop_token.hpp"

#include <pthread.h>

#include <csignal>
#include <cstdlib>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

namespace velmor_tunnel {

namespace {

struct Registered {
  explicit Registered(const asio::any_io_executor& ex, int signal_number) : signals(ex) {
    signals.add(signal_number, ec);
  }
  asio::signal_set signals;
  boost::system::error_code ec;  // the handler could not be installed
};

// The watcher task's body: waits for the one signal (a handler that could not be installed
// counts as one), restores the default disposition, then cancels the token.
asio::awaitable<void> ctrl_c_watcher(std::shared_ptr<Registered> r, CancellationToken token) {
  if (!r->ec) {
    co_await r->signals.async_wait(asio::as_tuple(asio::use_awaitable));
    // Removing the last registration puts back SIG_DFL, so a second one ends the process.
    boost::system::error_code ec;
    r->signals.clear(ec);
  }
  token.cancel();
}

}  // namespace

CancellationToken spawn_ctrl_c(asio::any_io_executor ex) {
  CancellationToken token;
  // Registered before the watcher first runs: a SIGINT in between waits for it instead of
  // ending the process, and a caller that held SIGINT until now hands over without a gap.
  auto registered = std::make_shared<Registered>(ex, SIGINT);
  asio::co_spawn(ex, ctrl_c_watcher(std::move(registered), token), asio::detached);
  return token;
}

asio::awaitable<void> detail::watch_signal(CancellationToken token, int signal_number) {
  auto registered = std::make_shared<Registered>(co_await asio::this_coro::executor, signal_number);
  co_await ctrl_c_watcher(std::move(registered), std::move(token));
}

void end_by_sigint() {
  std::signal(SIGINT, SIG_DFL);
  sigset_t only_sigint;
  sigemptyset(&only_sigint);
  sigaddset(&only_sigint, SIGINT);
  // Unblocked here, raise delivers it before it returns.
  pthread_sigmask(SIG_UNBLOCK, &only_sigint, nullptr);
  std::raise(SIGINT);
  std::_Exit(128 + SIGINT);
}

}  // namespace velmor_tunnel

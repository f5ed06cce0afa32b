#include "velmor_tunnel/stop/stop_token.hpp"

#include <csignal>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

namespace velmor_tunnel {

CancellationToken spawn_ctrl_c(asio::any_io_executor ex) {
  CancellationToken token;
  asio::co_spawn(ex, ctrl_c_watcher(token), asio::detached);
  return token;
}

asio::awaitable<void> ctrl_c_watcher(CancellationToken token) {
  co_await detail::watch_signal(std::move(token), SIGINT);
}

asio::awaitable<void> detail::watch_signal(CancellationToken token, int signal_number) {
  asio::signal_set signals(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  signals.add(signal_number, ec);
  if (!ec) {
    co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
    // Removing the last registration puts back SIG_DFL, so a second one ends the process.
    signals.clear(ec);
  }
  token.cancel();
}

}  // namespace velmor_tunnel

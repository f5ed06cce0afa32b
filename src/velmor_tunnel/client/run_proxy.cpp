/*
 * Turns a listen endpoint into a bound TCP acceptor and hands it, with the relay client and stop
 * token, to run_local_proxy, which does the forwarding; a bind failure ends the run before any
 * connection is accepted.
 */
#include "velmor_tunnel/client/run_proxy.hpp"

#include <boost/asio/this_coro.hpp>

#include "velmor_tunnel/client/local_proxy.hpp"

namespace asio = boost::asio;

namespace velmor_tunnel::client {

IoResult<asio::ip::tcp::acceptor> bind_listener(const asio::any_io_executor& ex, const asio::ip::tcp::endpoint& at) {
  asio::ip::tcp::acceptor acceptor(ex);
  boost::system::error_code ec;
  acceptor.open(at.protocol(), ec);
  // Each step runs only while ec is still clear, so the error reported is the one from the first
  // step that failed.
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(LISTEN_BACKLOG, ec);
  if (ec) return unexpected(IoError::from_system(ec));
  return acceptor;
}

asio::awaitable<TunnelResult<void>> run_proxy(asio::ip::tcp::endpoint listen, const RelayClient& client,
                                              CancellationToken stop) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto acceptor = bind_listener(ex, listen);
  if (!acceptor) co_return unexpected(TunnelError(std::move(acceptor).error()));
  auto proxied = co_await run_local_proxy(std::move(*acceptor), client, std::move(stop));
  co_return proxied;
}

}  // namespace velmor_tunnel::client

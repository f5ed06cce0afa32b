#include "velmor_tunnel/client/run_proxy.hpp"

#include <boost/asio/this_coro.hpp>

#include "velmor_tunnel/client/local_proxy.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // g++ 12 false positive on coroutine frames
#endif

namespace asio = boost::asio;

namespace velmor_tunnel::client {

asio::awaitable<TunnelResult<void>> run_proxy(asio::ip::tcp::endpoint listen, const RelayClient& client,
                                              CancellationToken stop) {
  asio::ip::tcp::acceptor acceptor(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  acceptor.open(listen.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(listen, ec);
  if (!ec) acceptor.listen(LISTEN_BACKLOG, ec);
  if (ec) co_return unexpected(TunnelError(IoError::from_system(ec)));
  co_return co_await run_local_proxy(std::move(acceptor), client, std::move(stop));
}

}  // namespace velmor_tunnel::client

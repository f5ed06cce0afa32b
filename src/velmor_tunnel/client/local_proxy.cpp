#include "velmor_tunnel/client/local_proxy.hpp"

#include <array>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "velmor_tunnel/detail/on_strand.hpp"
#include "velmor_tunnel/device/pipe_streams.hpp"
#include "velmor_tunnel/log.hpp"
#include "velmor_tunnel/tcp_byte_stream.hpp"

// g++ 12 misreads Asio's coroutine frame allocator as a new/delete mismatch once the frame's
// release is inlined; the pair is Asio's own and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace velmor_tunnel::client {
namespace {

std::size_t random_start(std::size_t n) {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
}

}  // namespace

asio::awaitable<void> pipe_local_connection(tcp::socket local, mux::MuxStream stream,
                                            tcp::endpoint peer) {
  auto copied = co_await device::pipe_streams(std::make_unique<TcpByteStream>(std::move(local)),
                                              std::make_unique<mux::MuxStream>(std::move(stream)));
  if (copied) {
    VT_LOG(log::Level::Info, log::TARGET_CLIENT, "closed", log::field("peer", peer),
           log::field("up", copied->first), log::field("down", copied->second));
  } else {
    VT_LOG(log::Level::Debug, log::TARGET_CLIENT, "closed: " + copied.error().display(),
           log::field("peer", peer));
  }
}

namespace {

// The accept loop, on a strand of its own: the raced operations of a parallel group cancel each
// other from the thread where one completes, and a cancellation slot must never be used from two
// threads at once. The connections are piped on `pool`.
asio::awaitable<TunnelResult<void>> proxy_on_strand(tcp::acceptor listener, const RelayClient& client,
                                                    CancellationToken stop, asio::any_io_executor pool) {
  auto ex = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  auto listen = listener.local_endpoint(ec);
  if (ec) co_return unexpected(TunnelError(IoError::from_system(ec)));
  VT_LOG(log::Level::Info, log::TARGET_CLIENT, "local proxy listening",
         log::field("listen", listen),
         log::field("target", client.target_host + ":" + std::to_string(client.target_port)));

  enum Branch : std::size_t { accepted, stopped, relay_closed };
  for (;;) {
    tcp::endpoint peer;
    // All three results come back, not only the winner's, so a connection accepted in the same
    // moment as another wake-up is never dropped unseen.
    auto [order, accept_ec, socket, stop_ex, closed_ex] =
        co_await asio::experimental::make_parallel_group(
            listener.async_accept(peer, asio::deferred),
            asio::co_spawn(ex, stop.wait(), asio::deferred),
            asio::co_spawn(ex, client.mux.closed(), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)order;
    (void)stop_ex;
    (void)closed_ex;
    const std::array<bool, 3> ready = {accept_ec != asio::error::operation_aborted,
                                       stop.is_cancelled(),
                                       client.mux.closed_token().is_cancelled()};
    const std::size_t start = random_start(ready.size());
    std::size_t taken = ready.size();
    for (std::size_t i = 0; i < ready.size() && taken == ready.size(); ++i) {
      if (ready[(start + i) % ready.size()]) taken = (start + i) % ready.size();
    }
    switch (taken) {
      case stopped:
        co_return TunnelResult<void>{};
      case relay_closed:
        co_return unexpected(TunnelError::closed("relay connection dropped"));
      case accepted:
        break;
      default:
        continue;
    }
    if (accept_ec) co_return unexpected(TunnelError(IoError::from_system(accept_ec)));

    socket.set_option(tcp::no_delay(true), ec);  // a failure only costs latency
    // The handshake runs here, before the next accept: connections are opened one at a time in
    // the order they were accepted.
    auto stream = co_await open_remote_stream(client);
    if (!stream) {
      VT_LOG(log::Level::Warn, log::TARGET_CLIENT, "open failed: " + stream.error().display(),
             log::field("peer", peer));
      continue;  // the socket is dropped, which closes the local connection
    }
    asio::co_spawn(pool, pipe_local_connection(std::move(socket), std::move(*stream), peer),
                   asio::detached);
  }
}

}  // namespace

asio::awaitable<TunnelResult<void>> run_local_proxy(tcp::acceptor listener,
                                                    const RelayClient& client,
                                                    CancellationToken stop) {
  auto pool = co_await asio::this_coro::executor;
  auto body = proxy_on_strand(std::move(listener), client, std::move(stop), pool);
  auto served = co_await velmor_tunnel::detail::on_own_strand(std::move(body));
  co_return served;
}

}  // namespace velmor_tunnel::client

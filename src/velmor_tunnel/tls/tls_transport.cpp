/*
 * Wraps an Asio ssl::stream over a TCP socket as a Transport and runs the client or server
 * handshake for it. connect_tls first configures the handle for the host; then both entry points
 * hand the new transport to handshake. handshake yields a TlsOutcome holding either the transport
 * or the failing step with its error code. A handshake whose task was cancelled closes the socket
 * and reports operation_aborted even if it completed.
 */
#include "velmor_tunnel/tls/tls_transport.hpp"

// A plain adapter over Asio's ssl::stream: one record per socket write, each read through the
// event loop. It keeps the relay's wss path working; a batching one takes its place.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <openssl/ssl.h>

#include "velmor_tunnel/tls/client_context.hpp"

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

namespace velmor_tunnel::tls {
namespace {

class SslTransport final : public Transport {
 public:
  // Members initialise in declaration order, so ctx_ takes the moved context before stream_ binds
  // to *ctx_.
  SslTransport(tcp::socket socket, std::shared_ptr<ssl::context> ctx)
      : ctx_(std::move(ctx)), stream_(std::move(socket), *ctx_) {}

  ssl::stream<tcp::socket>& stream() { return stream_; }

  asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::byte> buf) override {
    auto [ec, n] = co_await stream_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                                    asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) co_return std::size_t{0};  // the peer's close_notify
    if (ec) co_return unexpected(IoError::from_system(ec));
    co_return n;
  }

  asio::awaitable<IoResult<std::size_t>> write_some(std::span<const std::byte> data) override {
    // async_write keeps writing until the whole buffer is sent, so a success always reports
    // data.size().
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(data.data(), data.size()),
                                              asio::as_tuple(asio::use_awaitable));
    if (ec) co_return unexpected(IoError::from_system(ec));
    co_return n;
  }

  bool has_buffered_data() const noexcept override {
    // Counts decrypted bytes already held inside OpenSSL, which a read returns without waiting on
    // the socket; native_handle is not const, hence the cast.
    return SSL_pending(const_cast<ssl::stream<tcp::socket>&>(stream_).native_handle()) > 0;
  }

  asio::awaitable<IoResult<void>> shutdown_write() override {
    // Sends close_notify; an eof here means the peer closed first and is not treated as an error.
    auto [ec] = co_await stream_.async_shutdown(asio::as_tuple(asio::use_awaitable));
    if (ec && ec != asio::error::eof) co_return unexpected(IoError::from_system(ec));
    co_return IoResult<void>{};
  }

  void close() noexcept override {
    boost::system::error_code ignored;
    // Closes the socket without a close_notify, cancelling pending operations on it.
    stream_.lowest_layer().close(ignored);
  }

 private:
  std::shared_ptr<ssl::context> ctx_;  // outlives the stream that uses it
  ssl::stream<tcp::socket> stream_;
};

TlsOutcome failed(const char* step, boost::system::error_code ec) {
  TlsOutcome o;
  o.step = step;
  o.ec = ec;
  return o;
}

TlsOutcome succeeded(std::unique_ptr<Transport> t) {
  TlsOutcome o;
  o.transport = std::move(t);
  return o;
}

asio::awaitable<TlsOutcome> handshake(std::unique_ptr<SslTransport> t, ssl::stream_base::handshake_type type) {
  auto [ec] = co_await t->stream().async_handshake(type, asio::as_tuple(asio::use_awaitable));
  const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  // Checked after the handshake returns, so a cancellation requested meanwhile discards the
  // connection even after a successful handshake.
  if (cs.cancelled() != asio::cancellation_type::none) {
    t->close();
    co_return failed("TLS handshake", asio::error::operation_aborted);
  }
  if (ec) co_return failed("TLS handshake", ec);
  co_return succeeded(std::move(t));
}

}  // namespace

asio::awaitable<TlsOutcome> connect_tls(tcp::socket socket, std::shared_ptr<ssl::context> ctx, std::string host) {
  auto t = std::make_unique<SslTransport>(std::move(socket), std::move(ctx));
  if (!prepare_client(t->stream().native_handle(), host)) {
    // Reported before any byte is sent, as an invalid argument under the step "TLS set-up".
    co_return failed("TLS set-up", asio::error::invalid_argument);
  }
  auto done = handshake(std::move(t), ssl::stream_base::client);
  auto r = co_await std::move(done);
  co_return r;
}

asio::awaitable<TlsOutcome> accept_tls(tcp::socket socket, std::shared_ptr<ssl::context> ctx) {
  auto t = std::make_unique<SslTransport>(std::move(socket), std::move(ctx));
  auto done = handshake(std::move(t), ssl::stream_base::server);
  auto r = co_await std::move(done);
  co_return r;
}

}  // namespace velmor_tunnel::tls

#include "velmor_tunnel/mux/ws_connection_impl.hpp"

#include "velmor_tunnel/mux/ws_frame.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>


namespace asio = boost::asio;
namespace beast = boost::beast;

namespace velmor_tunnel::mux {

WsConnection::WsConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

WsConnection::~WsConnection() {
  if (impl_) impl_->drop();
}

namespace {

template <class Ws>
class WsConnectionOf final : public WsConnection::Impl,
                             public std::enable_shared_from_this<WsConnectionOf<Ws>> {
 public:
  WsConnectionOf(Ws ws, std::shared_ptr<asio::ssl::context> ctx)
      : ws_(std::move(ws)), ctx_(std::move(ctx)), executor_(ws_.get_executor()) {
    apply_ws_settings(ws_);
  }

  // Called on the connection's own thread, where its yamux session runs: no hop.
  asio::awaitable<WsReadResult> read(beast::flat_buffer& buf) override {
    co_return co_await read_message(this->shared_from_this(), &buf);
  }

  boost::system::error_code queue_binary(asio::const_buffer data) override {
    // Beast's answer to a write once the stream has closed or failed.
    if (!ws_.is_open()) return asio::error::operation_aborted;
    auto& q = write_queue();
    if (auto failed = q.failure()) return failed;
    auto key = mask_keys_.next();
    if (!key) return make_error_code(boost::system::errc::io_error);
    const std::span payload(static_cast<const std::byte*>(data.data()), data.size());
    write_frame(q.append(frame_length(payload.size(), true)), WsOpcode::binary, payload, &*key);
    return {};
  }

  bool has_buffered_message() const noexcept override {
    return ws_.next_layer().buffered_binary_data();
  }

  asio::awaitable<boost::system::error_code> flush() override {
    co_return co_await flush_queue(this->shared_from_this());
  }

  void drop() override {
    asio::post(executor_, [self = this->shared_from_this()] {
      boost::system::error_code ec;
      beast::get_lowest_layer(self->ws_).socket().close(ec);
    });
  }

 private:
  // A whole Binary frame already in the read buffer is read at once, without a system call;
  // the start of one is completed by reading more first. Everything else (control frames,
  // fragments, large frames) goes through Beast's asynchronous read, which answers Pings.
  static asio::awaitable<WsReadResult> read_message(std::shared_ptr<WsConnectionOf> self,
                                                      beast::flat_buffer* buf) {
    auto& layer = self->ws_.next_layer();
    for (;;) {
      auto frame = layer.buffered_frame();
      if (frame == BufferedFrame::whole_binary) {
        boost::system::error_code ec;
        self->ws_.read(*buf, ec);
        co_return WsReadResult{ec, self->ws_.got_binary()};
      }
      if (frame == BufferedFrame::other) break;
      auto ec = co_await layer.fill();
      if (ec) co_return WsReadResult{ec, false};
    }
    auto [ec, n] = co_await self->ws_.async_read(*buf, asio::as_tuple(asio::use_awaitable));
    (void)n;
    co_return WsReadResult{ec, self->ws_.got_binary()};
  }

  static asio::awaitable<boost::system::error_code> flush_queue(std::shared_ptr<WsConnectionOf> self) {
    co_return co_await self->write_queue().flush();
  }

  auto& write_queue() { return ws_.next_layer().next_layer(); }

  Ws ws_;
  MaskKeys mask_keys_;
  std::shared_ptr<asio::ssl::context> ctx_;
  const asio::any_io_executor executor_;  // the socket's
};

}  // namespace

std::unique_ptr<WsConnection> make_ws_connection(PlainWs ws) {
  return std::make_unique<WsConnection>(
      std::make_shared<WsConnectionOf<PlainWs>>(std::move(ws), nullptr));
}

std::unique_ptr<WsConnection> make_ws_connection(TlsWs ws, std::shared_ptr<asio::ssl::context> ctx) {
  return std::make_unique<WsConnection>(
      std::make_shared<WsConnectionOf<TlsWs>>(std::move(ws), std::move(ctx)));
}

}  // namespace velmor_tunnel::mux

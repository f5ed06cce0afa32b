#include "relay_ws.hpp"

#include <cstring>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "velmor_tunnel/mux/ws_frame.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using velmor_tunnel::IoError;
using velmor_tunnel::IoErrorKind;
using velmor_tunnel::IoResult;

namespace devplatform {
namespace {

constexpr std::size_t HEADER_LEN = 12;
constexpr std::uint8_t TYPE_DATA = 0, TYPE_PING = 2, TYPE_GO_AWAY = 3;
constexpr std::uint16_t FLAG_SYN = 1;

// Walks the yamux frames of one message, counting and removing the ones the faults hide.
// Returns false when the message does not end on a frame boundary.
bool filter_frames(std::vector<std::byte>& msg, WsCounters& c, const WsFaults& f) {
  std::vector<std::byte> out;
  out.reserve(msg.size());
  std::size_t at = 0;
  while (at < msg.size()) {
    if (msg.size() - at < HEADER_LEN) return false;
    auto* h = reinterpret_cast<const unsigned char*>(msg.data() + at);
    std::uint8_t type = h[1];
    std::uint16_t flags = static_cast<std::uint16_t>(h[2] << 8 | h[3]);
    std::uint32_t len = std::uint32_t(h[8]) << 24 | std::uint32_t(h[9]) << 16 | std::uint32_t(h[10]) << 8 | h[11];
    std::size_t frame = HEADER_LEN + (type == TYPE_DATA ? len : 0);
    if (msg.size() - at < frame) return false;
    bool hide = false;
    if (type == TYPE_PING && (flags & FLAG_SYN)) {
      c.pings++;
      hide = f.mute_pings;
    } else if (type == TYPE_GO_AWAY) {
      c.go_aways++;
      hide = f.ignore_go_away;
    }
    if (!hide) out.insert(out.end(), msg.begin() + at, msg.begin() + at + frame);
    at += frame;
  }
  msg.swap(out);
  return true;
}

// Frames (server frames: unmasked) go into the write queue under Beast and leave with the
// session's flush, so a turn of the session's writer costs one system call, as at our ends.
template <class Ws>
class RelayWsOf final : public RelayWs, public std::enable_shared_from_this<RelayWsOf<Ws>> {
 public:
  explicit RelayWsOf(Ws ws) : ws_(std::move(ws)) {
    ws_.auto_fragment(false);
    ws_.binary(true);
  }

  asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::byte> buf) override {
    while (pos_ == pending_.size()) {
      if (eof_) co_return std::size_t{0};
      in_.clear();
      auto [ec, n] = co_await ws_.async_read(in_, asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec == websocket::error::closed || ec == asio::error::eof ||
          ec == asio::error::operation_aborted) {
        eof_ = true;
        continue;
      }
      if (ec) co_return velmor_tunnel::unexpected(IoError::with_text(IoErrorKind::other, ec.message(), ec));
      if (!ws_.got_binary()) continue;
      counters.messages++;
      counters.bytes += in_.size();
      if (in_.size() == 0) counters.empty_messages++;
      pending_.resize(in_.size());
      if (in_.size()) std::memcpy(pending_.data(), in_.data().data(), in_.size());
      pos_ = 0;
      if (!filter_frames(pending_, counters, faults)) counters.split_messages++;
    }
    std::size_t n = std::min(buf.size(), pending_.size() - pos_);
    std::memcpy(buf.data(), pending_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }

  // Queues data as one Binary message (after the noise, when asked for).
  asio::awaitable<IoResult<std::size_t>> write_some(std::span<const std::byte> data) override {
    // Beast's answer to a write once the stream has closed or failed.
    if (!ws_.is_open()) co_return write_failure(asio::error::operation_aborted);
    if (auto failed = ws_.next_layer().next_layer().failure()) co_return write_failure(failed);
    if (faults.noise) {
      queue(velmor_tunnel::mux::WsOpcode::text, std::as_bytes(std::span("noise", 5)));
      queue(velmor_tunnel::mux::WsOpcode::ping, {});
      queue(velmor_tunnel::mux::WsOpcode::binary, {});
    }
    queue(velmor_tunnel::mux::WsOpcode::binary, data);
    co_return data.size();
  }

  asio::awaitable<IoResult<void>> flush() override {
    auto ec = co_await ws_.next_layer().next_layer().flush();
    if (ec) co_return write_failure(ec);
    co_return IoResult<void>{};
  }

  asio::awaitable<IoResult<void>> shutdown_write() override { co_return IoResult<void>{}; }

  void drop() override {
    asio::post(ws_.get_executor(), [self = this->shared_from_this()] {
      boost::system::error_code ec;
      beast::get_lowest_layer(self->ws_).socket().close(ec);
    });
  }

  void send_close() override {
    asio::co_spawn(ws_.get_executor(), close_on(this->shared_from_this()), asio::detached);
  }

 private:
  static velmor_tunnel::Unexpected<IoError> write_failure(boost::system::error_code ec) {
    return velmor_tunnel::unexpected(IoError::with_text(IoErrorKind::other, ec.message(), ec));
  }

  void queue(velmor_tunnel::mux::WsOpcode op, std::span<const std::byte> payload) {
    auto& q = ws_.next_layer().next_layer();
    velmor_tunnel::mux::write_frame(q.append(velmor_tunnel::mux::frame_length(payload.size(), false)), op,
                                    payload, nullptr);
  }

  static asio::awaitable<void> close_on(std::shared_ptr<RelayWsOf> self) {
    auto [ec] = co_await self->ws_.async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
    (void)ec;
  }

  Ws ws_;
  beast::flat_buffer in_;
  std::vector<std::byte> pending_;
  std::size_t pos_ = 0;
  bool eof_ = false;
};

class Shared final : public velmor_tunnel::ByteStream {
 public:
  explicit Shared(std::shared_ptr<RelayWs> ws) : ws_(std::move(ws)) {}
  ~Shared() override { ws_->drop(); }
  asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::byte> b) override { return ws_->read_some(b); }
  asio::awaitable<IoResult<std::size_t>> write_some(std::span<const std::byte> d) override { return ws_->write_some(d); }
  asio::awaitable<IoResult<void>> flush() override { return ws_->flush(); }
  asio::awaitable<IoResult<void>> shutdown_write() override { return ws_->shutdown_write(); }

 private:
  std::shared_ptr<RelayWs> ws_;
};

}  // namespace

std::shared_ptr<RelayWs> make_relay_ws(PlainServerWs ws) {
  return std::make_shared<RelayWsOf<PlainServerWs>>(std::move(ws));
}

std::shared_ptr<RelayWs> make_relay_ws(TlsServerWs ws) {
  return std::make_shared<RelayWsOf<TlsServerWs>>(std::move(ws));
}

std::unique_ptr<velmor_tunnel::ByteStream> share(std::shared_ptr<RelayWs> ws) {
  return std::make_unique<Shared>(std::move(ws));
}

}  // namespace devplatform

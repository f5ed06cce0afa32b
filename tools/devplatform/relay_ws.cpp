#include "relay_ws.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "velmor_tunnel/mux/ws_connection.hpp"

namespace asio = boost::asio;
using velmor_tunnel::IoResult;

namespace devplatform {
namespace {

constexpr std::size_t HEADER_LEN = 12;
constexpr std::uint8_t TYPE_DATA = 0, TYPE_PING = 2, TYPE_GO_AWAY = 3;
constexpr std::uint16_t FLAG_SYN = 1;

// Bytes that grow without being zeroed first: a message is gathered here whole.
struct Message {
  std::unique_ptr<std::byte[]> data;
  std::size_t size = 0;
  std::size_t cap = 0;

  std::span<std::byte> room(std::size_t at_least) {
    if (cap - size < at_least) {
      const std::size_t bigger = std::max(cap * 2, size + at_least);
      auto grown = std::make_unique_for_overwrite<std::byte[]>(bigger);
      if (size > 0) std::memcpy(grown.get(), data.get(), size);
      data = std::move(grown);
      cap = bigger;
    }
    return {data.get() + size, cap - size};
  }
};

struct FrameAt {
  std::size_t length;  // header and payload
  bool hide;
};

// The yamux frame at the front of bytes, counted; nullopt when bytes end inside it.
std::optional<FrameAt> next_frame(std::span<const std::byte> bytes, WsCounters& c, const WsFaults& f) {
  if (bytes.size() < HEADER_LEN) return std::nullopt;
  auto* h = reinterpret_cast<const unsigned char*>(bytes.data());
  std::uint8_t type = h[1];
  std::uint16_t flags = static_cast<std::uint16_t>(h[2] << 8 | h[3]);
  std::uint32_t len = std::uint32_t(h[8]) << 24 | std::uint32_t(h[9]) << 16 | std::uint32_t(h[10]) << 8 | h[11];
  std::size_t frame = HEADER_LEN + (type == TYPE_DATA ? len : 0);
  if (bytes.size() < frame) return std::nullopt;
  bool hide = false;
  if (type == TYPE_PING && (flags & FLAG_SYN)) {
    c.pings++;
    hide = f.mute_pings;
  } else if (type == TYPE_GO_AWAY) {
    c.go_aways++;
    hide = f.ignore_go_away;
  }
  return FrameAt{frame, hide};
}

// Walks the yamux frames of one message, counting them and removing (in place) the ones the
// faults hide. Returns false, leaving the message as it is, when it does not end on a frame
// boundary.
bool filter_frames(Message& msg, WsCounters& c, const WsFaults& f) {
  std::vector<FrameAt> frames;
  bool any_hidden = false;
  for (std::size_t at = 0; at < msg.size;) {
    auto frame = next_frame(std::span(msg.data.get() + at, msg.size - at), c, f);
    if (!frame) return false;
    any_hidden = any_hidden || frame->hide;
    if (any_hidden) frames.push_back(*frame);
    at += frame->length;
  }
  if (!any_hidden) return true;
  // Only frames from the first hidden one on were recorded: the ones before stay where they are.
  std::size_t kept = 0;
  for (const auto& fr : frames) kept += fr.length;
  std::size_t from = msg.size - kept, to = from;
  for (const auto& fr : frames) {
    if (!fr.hide) {
      std::memmove(msg.data.get() + to, msg.data.get() + from, fr.length);
      to += fr.length;
    }
    from += fr.length;
  }
  msg.size = to;
  return true;
}

// The payloads of Binary messages are gathered whole, so that the relay can count them and
// see whether each held whole yamux frames; its own messages (server frames: unmasked) go into
// the connection's queue and leave with the session's flush.
class RelayWsOf final : public RelayWs, public std::enable_shared_from_this<RelayWsOf> {
 public:
  RelayWsOf(asio::any_io_executor ex, std::unique_ptr<velmor_tunnel::Transport> transport,
            std::span<const std::byte> received)
      : ex_(ex), ws_(std::move(ex), std::move(transport), velmor_tunnel::mux::WsRole::server, received) {}

  asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::byte> buf) override {
    while (pos_ == pending_.size) {
      if (eof_) co_return std::size_t{0};
      auto whole = co_await read_message();
      if (!whole) co_return velmor_tunnel::unexpected(std::move(whole).error());
    }
    std::size_t n = std::min(buf.size(), pending_.size - pos_);
    std::memcpy(buf.data(), pending_.data.get() + pos_, n);
    pos_ += n;
    co_return n;
  }

  // Queues data as one Binary message (after the noise, when asked for).
  asio::awaitable<IoResult<std::size_t>> write_some(std::span<const std::byte> data) override {
    using velmor_tunnel::mux::WsOpcode;
    if (faults.noise) {
      (void)ws_.queue(WsOpcode::text, std::as_bytes(std::span("noise", 5)));
      (void)ws_.queue(WsOpcode::ping, {});
      (void)ws_.queue(WsOpcode::binary, {});
    }
    auto queued = ws_.queue(WsOpcode::binary, data);
    if (!queued) co_return velmor_tunnel::unexpected(std::move(queued).error());
    co_return data.size();
  }

  asio::awaitable<IoResult<void>> flush() override { return ws_.flush(); }

  asio::awaitable<IoResult<void>> shutdown_write() override { co_return IoResult<void>{}; }

  void drop() override { ws_.drop(); }

  void send_close() override {
    asio::co_spawn(ex_, close_on(this->shared_from_this()), asio::detached);
  }

 private:
  // Reads the next Binary message whole into pending_ (or sets eof_).
  asio::awaitable<IoResult<void>> read_message() {
    pending_.size = 0;
    pos_ = 0;
    for (;;) {
      auto room = pending_.room(READ_STEP);
      auto got = co_await ws_.read(room);
      if (!got) co_return velmor_tunnel::unexpected(std::move(got).error());
      if (got->end) {
        pending_.size = 0;
        eof_ = true;
        co_return IoResult<void>{};
      }
      pending_.size += got->n;
      if (got->message_end) break;
    }
    counters.messages++;
    counters.bytes += pending_.size;
    if (pending_.size == 0) counters.empty_messages++;
    if (!filter_frames(pending_, counters, faults)) counters.split_messages++;
    co_return IoResult<void>{};
  }

  static asio::awaitable<void> close_on(std::shared_ptr<RelayWsOf> self) {
    co_await self->ws_.close(velmor_tunnel::mux::WS_CLOSE_NORMAL);
  }

  static constexpr std::size_t READ_STEP = 64 * 1024;

  asio::any_io_executor ex_;
  velmor_tunnel::mux::WsConnection ws_;
  Message pending_;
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

std::shared_ptr<RelayWs> make_relay_ws(asio::any_io_executor ex, std::unique_ptr<velmor_tunnel::Transport> transport,
                                       std::span<const std::byte> received) {
  return std::make_shared<RelayWsOf>(std::move(ex), std::move(transport), received);
}

std::unique_ptr<velmor_tunnel::ByteStream> share(std::shared_ptr<RelayWs> ws) {
  return std::make_unique<Shared>(std::move(ws));
}

}  // namespace devplatform

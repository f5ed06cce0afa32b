#include "velmor_tunnel/mux/ws_connection.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "velmor_tunnel/core/detail/wait_list.hpp"

namespace asio = boost::asio;

namespace velmor_tunnel::mux {
namespace {

// Bytes that grow without being zeroed first; its memory is let go after a burst larger than
// KEEP, so that an idle connection holds little.
class Bytes {
 public:
  static constexpr std::size_t KEEP = 1024 * 1024;

  unsigned char* append(std::size_t n) {
    if (cap_ - size_ < n) grow(size_ + n);
    auto* at = data_.get() + size_;
    size_ += n;
    return at;
  }
  std::span<const std::byte> view() const noexcept {
    return {reinterpret_cast<const std::byte*>(data_.get()), size_};
  }
  bool empty() const noexcept { return size_ == 0; }
  void clear() noexcept {
    size_ = 0;
    if (cap_ > KEEP) {
      data_.reset();
      cap_ = 0;
    }
  }
  void swap(Bytes& o) noexcept {
    std::swap(data_, o.data_);
    std::swap(size_, o.size_);
    std::swap(cap_, o.cap_);
  }

 private:
  void grow(std::size_t need) {
    const std::size_t cap = std::max({need, cap_ * 2, std::size_t{16 * 1024}});
    auto bigger = std::make_unique_for_overwrite<unsigned char[]>(cap);
    if (size_ > 0) std::memcpy(bigger.get(), data_.get(), size_);
    data_ = std::move(bigger);
    cap_ = cap;
  }

  std::unique_ptr<unsigned char[]> data_;
  std::size_t size_ = 0;
  std::size_t cap_ = 0;
};

IoError protocol_error(const std::string& what) {
  return IoError::make(IoErrorKind::other, "WebSocket protocol error: " + what);
}

IoError closed_by_peer(std::optional<std::uint16_t> code) {
  std::string text = "WebSocket connection closed by the peer";
  if (code) text += " with code " + std::to_string(*code);
  return IoError::make(IoErrorKind::other, std::move(text));
}

}  // namespace

struct WsConnection::State {
  State(asio::any_io_executor executor, std::unique_ptr<Transport> t, WsRole r, std::size_t room, WsSettings st)
      : ex(std::move(executor)),
        transport(std::move(t)),
        role(r),
        settings(st),
        reader(r, st.max_message),
        capacity(room),
        in(std::make_unique_for_overwrite<std::byte[]>(room)),
        timer(ex) {}

  enum class Phase {
    open,
    closed,  // a Close received, or the connection ended: reads end, writes fail
    failed,  // a fault or a broken connection: reads and writes fail
  };

  asio::any_io_executor ex;
  std::unique_ptr<Transport> transport;
  const WsRole role;
  const WsSettings settings;
  FrameReader reader;
  const std::size_t capacity;
  std::unique_ptr<std::byte[]> in;  // received; [begin, end) not read yet
  std::size_t begin = 0;
  std::size_t end = 0;
  Bytes out;      // whole frames queued, not handed to the transport yet
  Bytes sending;  // under the transport's write in progress
  bool writing = false;
  velmor_tunnel::detail::WaitList written;  // flushes waiting for the write in progress
  MaskKeys keys;
  Phase phase = Phase::open;
  IoError cause;
  bool close_sent = false;  // our Close is queued or gone
  bool closing = false;     // the closing task owns the end of the connection
  bool cut = false;
  asio::steady_timer timer;  // the limit of the closing handshake

  std::span<std::byte> unread() noexcept { return {in.get() + begin, end - begin}; }

  void cut_off() noexcept {
    if (cut) return;
    cut = true;
    transport->close();
  }

  IoResult<void> append(WsOpcode op, std::span<const std::byte> payload) {
    const bool masked = role == WsRole::client;
    std::optional<MaskKey> key;
    if (masked) {
      key = keys.next();
      if (!key) return unexpected(IoError::make(IoErrorKind::other, "no random bytes for a WebSocket mask key"));
    }
    write_frame(out.append(frame_length(payload.size(), masked)), op, payload, key ? &*key : nullptr);
    return {};
  }

  void queue_close(std::optional<std::uint16_t> code) {
    std::byte body[2] = {};
    std::size_t n = 0;
    if (code) {
      body[0] = static_cast<std::byte>(*code >> 8);
      body[1] = static_cast<std::byte>(*code & 0xff);
      n = 2;
    }
    (void)append(WsOpcode::close, std::span(body, n));
    close_sent = true;
  }

  void arm_timer(const std::shared_ptr<State>& self) {
    timer.expires_after(settings.close_wait);
    timer.async_wait([w = std::weak_ptr<State>(self)](boost::system::error_code ec) {
      if (ec) return;
      if (auto s = w.lock()) s->cut_off();
    });
  }
};

namespace {

using State = WsConnection::State;
using Phase = State::Phase;

// Hands the queue to the transport, one write per turn, until it is empty; waits behind a write
// already under way (which takes what was queued meanwhile too).
asio::awaitable<IoResult<void>> send_queued(std::shared_ptr<State> s);

// The stream is over without a closing handshake: the connection ended or broke.
void end_broken(State& s, Phase phase, IoError cause) {
  if (s.phase != Phase::open) return;
  s.phase = phase;
  s.cause = std::move(cause);
  s.out.clear();
  s.cut_off();
  s.written.wake_all();
}

// The closing task: our Close goes out behind the write under way, then the peer has until the
// timer fires to close TCP (a server ends its sending half first, as it should close first).
asio::awaitable<void> finish_close(std::shared_ptr<State> s) {
  while (s->writing && !s->cut) {
    const bool woken = co_await s->written.wait();
    if (!woken) break;
  }
  if (!s->cut && !s->out.empty()) {
    s->out.swap(s->sending);
    s->writing = true;
    auto w = co_await s->transport->write_some(s->sending.view());
    (void)w;
    s->writing = false;
    s->sending.clear();
    s->written.wake_all();
  }
  if (!s->cut && s->role == WsRole::server) {
    auto r = co_await s->transport->shutdown_write();
    (void)r;
  }
  while (!s->cut) {
    auto got = co_await s->transport->read_some(std::span(s->in.get(), s->capacity));
    if (!got || *got == 0) break;
  }
  s->cut_off();
  s->timer.cancel();
}

// A Close received or a fault found: the stream is over at once; whole messages not handed over
// fail with it, and our Close answers.
void end_with_close(const std::shared_ptr<State>& s, Phase phase, IoError cause, std::optional<std::uint16_t> answer) {
  if (s->phase != Phase::open) return;
  s->phase = phase;
  s->cause = std::move(cause);
  s->out.clear();
  if (!s->close_sent) s->queue_close(answer);
  s->written.wake_all();
  s->closing = true;
  s->arm_timer(s);
  asio::co_spawn(s->ex, finish_close(s), asio::detached);
}

asio::awaitable<IoResult<void>> send_queued(std::shared_ptr<State> s) {
  for (;;) {
    if (s->phase == Phase::failed) co_return unexpected(s->cause);
    if (s->phase == Phase::closed) co_return IoResult<void>{};
    if (s->writing) {
      const bool woken = co_await s->written.wait();
      if (!woken) co_return unexpected(IoError::from_system(asio::error::operation_aborted));
      continue;
    }
    if (s->out.empty()) co_return IoResult<void>{};
    s->out.swap(s->sending);
    s->writing = true;
    auto w = co_await s->transport->write_some(s->sending.view());
    s->writing = false;
    s->sending.clear();
    s->written.wake_all();
    if (!w) {
      end_broken(*s, Phase::failed, std::move(w).error());
    } else if (*w == 0) {
      end_broken(*s, Phase::failed, IoError::make(IoErrorKind::write_zero, "write zero"));
    }
  }
}

// Pongs join the queue between whole frames; they leave at once unless a write is under way,
// whose flush then takes them along.
asio::awaitable<void> answer_ping(std::shared_ptr<State> s, std::span<const std::byte> payload) {
  if (s->close_sent) co_return;
  auto queued = s->append(WsOpcode::pong, payload);
  if (!queued || s->writing) co_return;
  auto sent = co_await send_queued(s);
  (void)sent;
}

}  // namespace

WsConnection::WsConnection(asio::any_io_executor ex, std::unique_ptr<Transport> transport, WsRole role,
                           std::span<const std::byte> received, WsSettings settings)
    : s_(std::make_shared<State>(std::move(ex), std::move(transport), role,
                                 std::max(WS_READ_BUFFER, received.size()), settings)) {
  if (!received.empty()) std::memcpy(s_->in.get(), received.data(), received.size());
  s_->end = received.size();
}

WsConnection::~WsConnection() {
  asio::post(s_->ex, [s = s_] {
    if (!s->closing) s->cut_off();
  });
}

asio::awaitable<IoResult<WsPiece>> WsConnection::read(std::span<std::byte> buf) {
  auto s = s_;
  // A message fills the room given before the read returns: the rest of a message that has
  // begun to arrive is on its way.
  std::size_t filled = 0;
  for (;;) {
    if (filled > 0 && s->phase != Phase::open) co_return WsPiece{.n = filled};
    if (s->phase == Phase::failed) co_return unexpected(s->cause);
    if (s->phase == Phase::closed) co_return WsPiece{.end = true};
    auto step = s->reader.next(s->unread());
    s->begin += step.used;
    switch (step.kind) {
      case WsStep::Kind::binary: {
        const std::size_t n = std::min(step.payload.size(), buf.size() - filled);
        if (n > 0) std::memcpy(buf.data() + filled, step.payload.data(), n);
        s->reader.consume(n);
        s->begin += n;
        filled += n;
        const bool all = n == step.payload.size();
        if (filled == buf.size() || (all && step.message_end)) {
          co_return WsPiece{.n = filled, .message_end = all && step.message_end};
        }
        if (step.frame_end) continue;  // the message goes on in the next fragment
        break;                         // more of this frame is on its way
      }
      case WsStep::Kind::ping:
        co_await answer_ping(s, step.payload);
        continue;
      case WsStep::Kind::pong:
        continue;
      case WsStep::Kind::close:
        end_with_close(s, Phase::closed, closed_by_peer(step.close_code), step.close_code);
        continue;
      case WsStep::Kind::fault:
        end_with_close(s, Phase::failed, protocol_error(step.fault), step.fault_code);
        continue;
      case WsStep::Kind::need_more:
        break;
    }
    // What is left is the start of a frame header or of a control frame: a few bytes.
    const std::size_t left = s->end - s->begin;
    if (left > 0 && s->begin > 0) std::memmove(s->in.get(), s->in.get() + s->begin, left);
    s->begin = 0;
    s->end = left;
    auto got = co_await s->transport->read_some(std::span(s->in.get() + s->end, s->capacity - s->end));
    if (s->phase != Phase::open) continue;
    if (!got) {
      end_broken(*s, Phase::failed, std::move(got).error());
      continue;
    }
    if (*got == 0) {
      end_broken(*s, Phase::closed, IoError::make(IoErrorKind::other, "WebSocket connection ended by the peer"));
      continue;
    }
    s->end += *got;
  }
}

bool WsConnection::has_buffered_data() const noexcept {
  return s_->phase == Phase::open && s_->reader.binary_ready(s_->unread());
}

IoResult<void> WsConnection::queue(WsOpcode op, std::span<const std::byte> payload) {
  auto& s = *s_;
  if (s.phase != Phase::open) return unexpected(s.cause);
  if (s.close_sent) return unexpected(IoError::make(IoErrorKind::other, "WebSocket Close already sent"));
  return s.append(op, payload);
}

asio::awaitable<IoResult<void>> WsConnection::flush() { return send_queued(s_); }

asio::awaitable<void> WsConnection::close(std::uint16_t code) {
  auto s = s_;
  if (s->phase != Phase::open || s->close_sent) co_return;
  s->queue_close(code);
  s->arm_timer(s);
  auto sent = co_await send_queued(s);
  (void)sent;
}

void WsConnection::drop() {
  asio::post(s_->ex, [s = s_] {
    s->cut_off();
  });
}

}  // namespace velmor_tunnel::mux

#include "velmor_tunnel/mux/yamux/stream.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "velmor_tunnel/mux/yamux/detail/session_core.hpp"

namespace asio = boost::asio;

namespace velmor_tunnel::mux::yamux {

namespace detail {

namespace {

IoError stream_error(IoErrorKind kind, Error e) {
  auto ec = make_error_code(e);
  return IoError::with_text(kind, ec.message(), ec);
}

}  // namespace

IoError aborted() { return IoError::from_system(asio::error::operation_aborted); }

IoError busy() { return IoError::make(IoErrorKind::other, "another operation of this kind is in flight"); }

// A stream cut off by its session's end keeps the session_shutdown code, with the session's
// cause as its text when it had one.
IoError StreamCore::failure() const {
  if (state == StreamState::reset) return stream_error(IoErrorKind::connection_reset, Error::stream_reset);
  if (end_cause.empty()) return stream_error(IoErrorKind::other, Error::session_shutdown);
  return IoError::with_text(IoErrorKind::other, end_cause, make_error_code(Error::session_shutdown));
}

// The waiting read or write goes on at once, inside the caller: a copy loop that waited for
// data takes it in the same round of the event loop as the frame that brought it.
void StreamCore::progress() {
  readable.wake_all_now();
  writable.wake_all_now();
}

bool StreamCore::fin_went_out() {
  fin_sent = true;
  if (state == StreamState::open) state = StreamState::local_closed;
  if (state == StreamState::remote_closed) state = StreamState::closed;
  return state == StreamState::closed;
}

bool StreamCore::fin_came_in() {
  if (state == StreamState::open) state = StreamState::remote_closed;
  if (state == StreamState::local_closed) state = StreamState::closed;
  return state == StreamState::closed;
}

void StreamCore::consumed_bytes(std::size_t n) {
  consumed += static_cast<std::uint32_t>(n);
  if (consumed < window / 2 || !in_table || remote_closed()) return;
  auto s = session.lock();
  if (!s || s->ended()) return;
  s->queue_frame(Header::make(FrameType::window_update, 0, id, consumed));
  recv_window += consumed;
  consumed = 0;
}

// Buffered data is handed out before any end or error is reported.
std::optional<IoResult<std::size_t>> StreamCore::try_read(std::span<std::byte> buf) {
  if (buf.empty()) return std::size_t{0};
  if (!recv.empty()) {
    std::size_t n = recv.take(buf);
    consumed_bytes(n);
    return n;
  }
  if (recv.filling) return std::nullopt;  // the reader is placing this stream's data
  if (state == StreamState::reset || (session_ended && !remote_closed())) return unexpected(failure());
  if (remote_closed()) return std::size_t{0};
  return std::nullopt;
}

// Takes as much as the peer's window allows (at least one byte); waits while it is zero or
// while the session's buffer is full.
std::optional<IoResult<std::size_t>> StreamCore::try_write(std::span<const std::byte> data) {
  if (data.empty()) return std::size_t{0};
  if (state == StreamState::reset || session_ended) return unexpected(failure());
  if (fin_sent) return unexpected(stream_error(IoErrorKind::broken_pipe, Error::stream_closed));
  auto s = session.lock();
  if (!s) return unexpected(failure());
  if (send_window == 0) return std::nullopt;
  if (!s->has_room()) {
    if (!waiting_room) {
      waiting_room = true;
      s->wait_for_room(weak_from_this());
    }
    return std::nullopt;
  }
  std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), send_window));
  s->queue_frame(Header::make(FrameType::data, 0, id, static_cast<std::uint32_t>(n)), data.first(n));
  send_window -= n;
  return n;
}

IoResult<void> StreamCore::close() {
  if (fin_sent) return {};
  if (state == StreamState::reset || session_ended) return unexpected(failure());
  auto s = session.lock();
  if (!s) return unexpected(failure());
  s->queue_frame(Header::make(FrameType::window_update, flags::FIN, id, 0));
  if (fin_went_out()) s->remove_stream(*this);
  progress();
  return {};
}

void StreamCore::reset_local() {
  if (state != StreamState::reset && in_table && !session_ended) {
    if (auto s = session.lock()) {
      s->queue_frame(Header::make(FrameType::window_update, flags::RST, id, 0));
      s->remove_stream(*this);
    }
  }
  state = StreamState::reset;
  progress();
}

// A peer may throw away unread data when RST arrives, so a stream that has sent its FIN is not
// reset: it stays in the table until the peer's FIN or RST, or the session's end.
void StreamCore::handle_dropped() {
  if (!in_table) return;
  if (!fin_sent) return reset_local();
  dropped = true;
  discard_unread();
}

void StreamCore::discard_unread() {
  if (recv.filling) return;  // the reader discards it once the frame is in
  const std::size_t n = recv.size();
  recv = RecvBuffer{};
  consumed_bytes(n);
}

}  // namespace detail

namespace {

IoError moved_from() { return IoError::make(IoErrorKind::other, "stream closed"); }

// The handle goes away on the session's thread, also when it is dropped during a context's
// shutdown or from a splice on another thread.
void drop(std::shared_ptr<detail::StreamCore> core) {
  if (!core) return;
  auto s = core->session.lock();
  if (!s) return;
  auto ex = s->executor();
  // The session is let go there too: the last reference may be this one.
  asio::post(ex, [core = std::move(core), s = std::move(s)] { core->handle_dropped(); });
}

// Marks an operation in flight for as long as it runs.
struct InFlight {
  explicit InFlight(bool& f) : flag(f) { flag = true; }
  ~InFlight() { flag = false; }
  bool& flag;
};

}  // namespace

Stream::Stream(std::shared_ptr<detail::StreamCore> core) : core_(std::move(core)) {}
Stream::Stream(Stream&&) noexcept = default;

Stream& Stream::operator=(Stream&& other) noexcept {
  if (this != &other) {
    drop(std::move(core_));
    core_ = std::move(other.core_);
  }
  return *this;
}

Stream::~Stream() { drop(std::move(core_)); }

std::uint32_t Stream::id() const noexcept { return core_ ? core_->id : 0; }

// A cancellation seen before the stream is looked at wins: a cancelled read takes no data.
asio::awaitable<IoResult<std::size_t>> Stream::read_some(std::span<std::byte> buf) {
  if (!core_) co_return unexpected(moved_from());
  const auto core = core_;
  if (core->reading) co_return unexpected(detail::busy());
  InFlight in_flight(core->reading);
  for (;;) {
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return unexpected(detail::aborted());
    if (auto r = core->try_read(buf)) co_return std::move(*r);
    bool woken = co_await core->readable.wait();
    if (!woken) co_return unexpected(detail::aborted());
  }
}

asio::awaitable<IoResult<std::size_t>> Stream::write_some(std::span<const std::byte> data) {
  if (!core_) co_return unexpected(moved_from());
  const auto core = core_;
  if (core->writing) co_return unexpected(detail::busy());
  InFlight in_flight(core->writing);
  for (;;) {
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return unexpected(detail::aborted());
    if (auto r = core->try_write(data)) co_return std::move(*r);
    bool woken = co_await core->writable.wait();
    if (!woken) co_return unexpected(detail::aborted());
  }
}

asio::awaitable<IoResult<void>> Stream::shutdown_write() {
  if (!core_) co_return unexpected(moved_from());
  co_return core_->close();
}

asio::awaitable<IoResult<void>> Stream::flush() {
  if (core_) {
    if (auto s = core_->session.lock()) s->write_now();
  }
  co_return IoResult<void>{};
}

bool Stream::has_buffered_data() const noexcept { return core_ && !core_->recv.empty(); }

void Stream::reset() {
  if (core_) core_->reset_local();
}

std::optional<IoError> Stream::failure() const {
  if (!core_) return moved_from();
  if (core_->state != detail::StreamState::reset && !core_->session_ended) return std::nullopt;
  return core_->failure();
}

}  // namespace velmor_tunnel::mux::yamux

#include "velmor_tunnel/mux/yamux/stream.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "velmor_tunnel/mux/yamux/detail/session_core.hpp"

namespace asio = boost::asio;

namespace velmor_tunnel::mux::yamux {

namespace detail {

namespace {

IoError stream_error(IoErrorKind kind, Error e) {
  auto ec = make_error_code(e);
  return IoError::with_text(kind, ec.message(), ec);
}

IoError aborted() { return IoError::from_system(asio::error::operation_aborted); }

IoError busy() { return IoError::make(IoErrorKind::other, "another operation of this kind is in flight"); }

}  // namespace

// A stream cut off by its session's end keeps the session_shutdown code, with the session's
// cause as its text when it had one.
IoError StreamCore::failure() const {
  if (reset) return stream_error(IoErrorKind::connection_reset, Error::stream_reset);
  if (end_cause.empty()) return stream_error(IoErrorKind::other, Error::session_shutdown);
  return IoError::with_text(IoErrorKind::other, end_cause, make_error_code(Error::session_shutdown));
}

std::shared_ptr<OpCancel> StreamCore::watch_cancel(const std::shared_ptr<StreamCore>& self,
                                                   asio::cancellation_slot slot) {
  if (!slot.is_connected()) return nullptr;
  auto oc = std::make_shared<OpCancel>();
  slot.assign([weak = std::weak_ptr<StreamCore>(self), oc](asio::cancellation_type) {
    auto core = weak.lock();
    if (!core) return;
    auto strand = core->strand;
    asio::post(strand, [core = std::move(core), oc] { core->cancel(*oc); });
  });
  return oc;
}

void StreamCore::start_read(std::shared_ptr<StreamCore> self, std::span<std::byte> buf,
                            Completion<ReadSig> c, std::shared_ptr<OpCancel> oc) {
  auto strand = self->strand;
  asio::dispatch(strand, [self = std::move(self), buf, c = std::move(c), oc = std::move(oc)]() mutable {
    if (self->read_key_ != 0) return complete_later(std::move(c), IoResult<std::size_t>(unexpected(busy())));
    if (oc && oc->cancelled) return complete_later(std::move(c), IoResult<std::size_t>(unexpected(aborted())));
    if (auto r = self->try_read(buf)) return complete_later(std::move(c), std::move(*r));
    self->read_buf_ = buf;
    self->read_key_ = self->parked.park(std::move(c));
    if (oc) oc->key = self->read_key_;
  });
}

void StreamCore::start_write(std::shared_ptr<StreamCore> self, std::span<const std::byte> data,
                             Completion<WriteSig> c, std::shared_ptr<OpCancel> oc) {
  auto strand = self->strand;
  asio::dispatch(strand, [self = std::move(self), data, c = std::move(c), oc = std::move(oc)]() mutable {
    if (self->write_key_ != 0) return complete_later(std::move(c), IoResult<std::size_t>(unexpected(busy())));
    if (oc && oc->cancelled) return complete_later(std::move(c), IoResult<std::size_t>(unexpected(aborted())));
    if (auto r = self->try_write(data)) return complete_later(std::move(c), std::move(*r));
    self->write_data_ = data;
    self->write_key_ = self->parked.park(std::move(c));
    if (oc) oc->key = self->write_key_;
  });
}

void StreamCore::start_close(std::shared_ptr<StreamCore> self, Completion<CloseSig> c) {
  auto strand = self->strand;
  asio::dispatch(strand, [self = std::move(self), c = std::move(c)]() mutable {
    complete_later(std::move(c), self->do_close());
  });
}

// Keys are unique, so a cancellation that comes after its operation completed finds nothing.
void StreamCore::cancel(OpCancel& oc) {
  oc.cancelled = true;
  if (oc.key == 0) return;
  const auto key = std::exchange(oc.key, 0);
  if (key == read_key_) {
    read_key_ = 0;
    complete_later(parked.take<ReadSig>(key), IoResult<std::size_t>(unexpected(aborted())));
  } else if (key == write_key_) {
    write_key_ = 0;
    complete_later(parked.take<WriteSig>(key), IoResult<std::size_t>(unexpected(aborted())));
  }
}

void StreamCore::progress() {
  if (read_key_ != 0) {
    if (auto r = try_read(read_buf_)) {
      auto key = std::exchange(read_key_, 0);
      complete_later(parked.take<ReadSig>(key), std::move(*r));
    }
  }
  if (write_key_ != 0) {
    if (auto r = try_write(write_data_)) {
      auto key = std::exchange(write_key_, 0);
      complete_later(parked.take<WriteSig>(key), std::move(*r));
    }
  }
}

void StreamCore::consumed_bytes(std::size_t n) {
  consumed += static_cast<std::uint32_t>(n);
  if (consumed < window / 2 || !in_table || remote_fin) return;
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
  if (reset || (session_ended && !remote_fin)) return unexpected(failure());
  if (remote_fin) return std::size_t{0};
  return std::nullopt;
}

// Takes as much as the peer's window allows (at least one byte); waits while it is zero or
// while the session's buffer is full.
std::optional<IoResult<std::size_t>> StreamCore::try_write(std::span<const std::byte> data) {
  if (data.empty()) return std::size_t{0};
  if (reset || session_ended) return unexpected(failure());
  if (local_fin) return unexpected(stream_error(IoErrorKind::broken_pipe, Error::stream_closed));
  auto s = session.lock();
  if (!s) return unexpected(failure());
  if (send_window == 0) return std::nullopt;
  if (!s->has_room()) {
    if (!waiting_room) {
      waiting_room = true;
      s->room_waiters.push_back(weak_from_this());
    }
    return std::nullopt;
  }
  std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), send_window));
  s->queue_frame(Header::make(FrameType::data, 0, id, static_cast<std::uint32_t>(n)), data.first(n));
  send_window -= n;
  return n;
}

IoResult<void> StreamCore::do_close() {
  if (local_fin) return {};
  if (reset || session_ended) return unexpected(failure());
  auto s = session.lock();
  if (!s) return unexpected(failure());
  s->queue_frame(Header::make(FrameType::window_update, flags::fin, id, 0));
  local_fin = true;
  if (remote_fin) s->remove_stream(*this);
  progress();
  return {};
}

void StreamCore::reset_local() {
  if (!reset && in_table && !session_ended) {
    if (auto s = session.lock()) {
      s->queue_frame(Header::make(FrameType::window_update, flags::rst, id, 0));
      s->remove_stream(*this);
    }
  }
  reset = true;
  progress();
}

// A peer may throw away unread data when RST arrives, so a stream that has sent its FIN is not
// reset: it stays in the table until the peer's FIN or RST, or the session's end.
void StreamCore::handle_dropped() {
  if (!in_table) return;
  if (!local_fin) return reset_local();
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

// The handler as the strand sees it: its cancellation slot stays on the caller's side.
template <class Handler>
auto without_slot(Handler&& h) {
  return asio::bind_cancellation_slot(asio::cancellation_slot(), std::forward<Handler>(h));
}

void drop(std::shared_ptr<detail::StreamCore> core) {
  if (!core) return;
  auto strand = core->strand;
  asio::post(strand, [core = std::move(core)] { core->handle_dropped(); });
}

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

// The initiations are named locals (see the note in notifier.hpp).
asio::awaitable<IoResult<std::size_t>> Stream::read_some(std::span<std::byte> buf) {
  if (!core_) co_return unexpected(moved_from());
  auto init = [core = core_](auto h, std::span<std::byte> b) {
    auto oc = detail::StreamCore::watch_cancel(core, asio::get_associated_cancellation_slot(h));
    auto c = detail::Completion<detail::StreamCore::ReadSig>::make(without_slot(std::move(h)), core->strand);
    detail::StreamCore::start_read(core, b, std::move(c), std::move(oc));
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, detail::StreamCore::ReadSig>(
      init, asio::use_awaitable, buf);
}

asio::awaitable<IoResult<std::size_t>> Stream::write_some(std::span<const std::byte> data) {
  if (!core_) co_return unexpected(moved_from());
  auto init = [core = core_](auto h, std::span<const std::byte> d) {
    auto oc = detail::StreamCore::watch_cancel(core, asio::get_associated_cancellation_slot(h));
    auto c = detail::Completion<detail::StreamCore::WriteSig>::make(without_slot(std::move(h)), core->strand);
    detail::StreamCore::start_write(core, d, std::move(c), std::move(oc));
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, detail::StreamCore::WriteSig>(
      init, asio::use_awaitable, data);
}

asio::awaitable<IoResult<void>> Stream::shutdown_write() {
  if (!core_) co_return unexpected(moved_from());
  auto init = [core = core_](auto h) {
    auto c = detail::Completion<detail::StreamCore::CloseSig>::make(without_slot(std::move(h)), core->strand);
    detail::StreamCore::start_close(core, std::move(c));
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, detail::StreamCore::CloseSig>(
      init, asio::use_awaitable);
}

void Stream::reset() {
  if (!core_) return;
  asio::post(core_->strand, [core = core_] { core->reset_local(); });
}

}  // namespace velmor_tunnel::mux::yamux

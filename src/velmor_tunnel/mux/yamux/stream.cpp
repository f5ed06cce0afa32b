#include "velmor_tunnel/mux/yamux/stream.hpp"

#include <algorithm>
#include <functional>
#include <utility>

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

IoError StreamCore::failure() const {
  if (reset) return stream_error(IoErrorKind::connection_reset, Error::stream_reset);
  return stream_error(IoErrorKind::other, Error::session_shutdown);
}

void StreamCore::start_read(std::shared_ptr<StreamCore> self, std::span<std::byte> buf,
                            Completion<ReadSig> c) {
  auto strand = self->strand;
  asio::dispatch(strand, [self = std::move(self), buf, c = std::move(c)]() mutable {
    if (self->read_key_ != 0) return complete_later(std::move(c), IoResult<std::size_t>(unexpected(busy())));
    if (auto r = self->try_read(buf)) return complete_later(std::move(c), std::move(*r));
    self->read_buf_ = buf;
    self->read_key_ = self->park_op(std::move(c));
  });
}

void StreamCore::start_write(std::shared_ptr<StreamCore> self, std::span<const std::byte> data,
                             Completion<WriteSig> c) {
  auto strand = self->strand;
  asio::dispatch(strand, [self = std::move(self), data, c = std::move(c)]() mutable {
    if (self->write_key_ != 0) return complete_later(std::move(c), IoResult<std::size_t>(unexpected(busy())));
    if (auto r = self->try_write(data)) return complete_later(std::move(c), std::move(*r));
    self->write_data_ = data;
    self->write_key_ = self->park_op(std::move(c));
  });
}

void StreamCore::start_close(std::shared_ptr<StreamCore> self, Completion<CloseSig> c) {
  auto strand = self->strand;
  asio::dispatch(strand, [self = std::move(self), c = std::move(c)]() mutable {
    complete_later(std::move(c), self->do_close());
  });
}

// A parked operation's cancellation reaches the strand as a posted call (never inline: the
// slot that delivers it is cleared when the operation completes).
template <class Sig>
std::uint64_t StreamCore::park_op(Completion<Sig> c) {
  auto slot = asio::get_associated_cancellation_slot(c.handler);
  auto key = parked.park(std::move(c));
  if (slot.is_connected()) {
    slot.template emplace<std::function<void(asio::cancellation_type)>>(
        [weak = weak_from_this(), key](asio::cancellation_type) {
          if (auto self = weak.lock()) {
            auto strand = self->strand;
            asio::post(strand, [self = std::move(self), key] { self->cancel(key); });
          }
        });
  }
  return key;
}

void StreamCore::cancel(std::uint64_t key) {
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

void StreamCore::handle_dropped() {
  if (in_table) reset_local();
}

}  // namespace detail

namespace {

IoError moved_from() { return IoError::make(IoErrorKind::other, "stream closed"); }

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
    auto c = detail::Completion<detail::StreamCore::ReadSig>::make(std::move(h), core->strand);
    detail::StreamCore::start_read(core, b, std::move(c));
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, detail::StreamCore::ReadSig>(
      init, asio::use_awaitable, buf);
}

asio::awaitable<IoResult<std::size_t>> Stream::write_some(std::span<const std::byte> data) {
  if (!core_) co_return unexpected(moved_from());
  auto init = [core = core_](auto h, std::span<const std::byte> d) {
    auto c = detail::Completion<detail::StreamCore::WriteSig>::make(std::move(h), core->strand);
    detail::StreamCore::start_write(core, d, std::move(c));
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, detail::StreamCore::WriteSig>(
      init, asio::use_awaitable, data);
}

asio::awaitable<IoResult<void>> Stream::shutdown_write() {
  if (!core_) co_return unexpected(moved_from());
  auto init = [core = core_](auto h) {
    auto c = detail::Completion<detail::StreamCore::CloseSig>::make(std::move(h), core->strand);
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

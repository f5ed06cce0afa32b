#include "velmor_tunnel/mux/yamux/stream.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "velmor_tunnel/mux/yamux/detail/on_strand.hpp"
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

}  // namespace

IoError StreamCore::failure() const {
  if (reset) return stream_error(IoErrorKind::connection_reset, Error::stream_reset);
  return stream_error(IoErrorKind::other, Error::session_shutdown);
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

// Buffered data is handed out before any end or error is reported; a cancelled read takes none.
asio::awaitable<IoResult<std::size_t>> StreamCore::read(std::span<std::byte> buf) {
  co_await asio::this_coro::throw_if_cancelled(false);
  if (buf.empty()) co_return std::size_t{0};
  for (;;) {
    {
      auto r14 = co_await is_cancelled();
      if (r14) co_return unexpected(aborted());
    }
    if (!recv.empty()) {
      std::size_t n = recv.take(buf);
      consumed_bytes(n);
      co_return n;
    }
    if (recv.filling) {
      // the reader is placing this stream's data; wait for it
    } else if (reset || (session_ended && !remote_fin)) {
      co_return unexpected(failure());
    } else if (remote_fin) {
      co_return std::size_t{0};
    }
    {
      auto r15 = co_await changed.wait();
      if (!r15) co_return unexpected(aborted());
    }
  }
}

// Takes as much as the peer's window allows (at least one byte), waiting while it is zero.
asio::awaitable<IoResult<std::size_t>> StreamCore::write(std::span<const std::byte> data) {
  co_await asio::this_coro::throw_if_cancelled(false);
  if (data.empty()) co_return std::size_t{0};
  for (;;) {
    {
      auto r16 = co_await is_cancelled();
      if (r16) co_return unexpected(aborted());
    }
    if (reset || session_ended) co_return unexpected(failure());
    if (local_fin) co_return unexpected(stream_error(IoErrorKind::broken_pipe, Error::stream_closed));
    auto s = session.lock();
    if (!s) co_return unexpected(failure());
    if (send_window == 0) {
      {
        auto r17 = co_await changed.wait();
        if (!r17) co_return unexpected(aborted());
      }
      continue;
    }
    if (!s->has_room()) {
      {
        auto r18 = co_await s->out_room.wait();
        if (!r18) co_return unexpected(aborted());
      }
      continue;
    }
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), send_window));
    s->queue_frame(Header::make(FrameType::data, 0, id, static_cast<std::uint32_t>(n)),
                   data.first(n));
    send_window -= n;
    co_return n;
  }
}

asio::awaitable<IoResult<void>> StreamCore::close_write() {
  if (local_fin) co_return IoResult<void>{};
  if (reset || session_ended) co_return unexpected(failure());
  auto s = session.lock();
  if (!s) co_return unexpected(failure());
  s->queue_frame(Header::make(FrameType::window_update, flags::fin, id, 0));
  local_fin = true;
  if (remote_fin) s->remove_stream(*this);
  wake();
  co_return IoResult<void>{};
}

void StreamCore::reset_local() {
  if (!reset && in_table && !session_ended) {
    if (auto s = session.lock()) {
      s->queue_frame(Header::make(FrameType::window_update, flags::rst, id, 0));
      s->remove_stream(*this);
    }
  }
  reset = true;
  wake();
}

void StreamCore::handle_dropped() {
  if (in_table) reset_local();
}

}  // namespace detail

namespace {

IoError moved_from() {
  return IoError::make(IoErrorKind::other, "stream closed");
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

asio::awaitable<IoResult<std::size_t>> Stream::read_some(std::span<std::byte> buf) {
  if (!core_) co_return unexpected(moved_from());
  auto core = core_;
  co_return co_await detail::on_strand(core->strand, core->read(buf));
}

asio::awaitable<IoResult<std::size_t>> Stream::write_some(std::span<const std::byte> data) {
  if (!core_) co_return unexpected(moved_from());
  auto core = core_;
  co_return co_await detail::on_strand(core->strand, core->write(data));
}

asio::awaitable<IoResult<void>> Stream::shutdown_write() {
  if (!core_) co_return unexpected(moved_from());
  auto core = core_;
  co_return co_await detail::on_strand(core->strand, core->close_write());
}

void Stream::reset() {
  if (!core_) return;
  asio::post(core_->strand, [core = core_] { core->reset_local(); });
}

}  // namespace velmor_tunnel::mux::yamux

#include "velmor_tunnel/core/pipe_streams.hpp"

#include <exception>
#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

namespace velmor_tunnel::device {
namespace {

// Thrown by a direction so that the parallel group cancels the other one at once.
struct CopyFailed {
  IoError error;
};

asio::awaitable<std::uint64_t> copy_one_way(ByteStream& from, ByteStream& to) {
  std::vector<std::byte> buf(COPY_BUFFER_LEN);
  std::uint64_t copied = 0;
  for (;;) {
    auto n = co_await from.read_some(buf);
    if (!n) throw CopyFailed{std::move(n).error()};
    if (*n == 0) break;
    // With more data at hand the destination may hold a partial segment for the next write;
    // the last write of a run lets it go.
    const bool more = from.has_buffered_data();
    std::span<const std::byte> pending(buf.data(), *n);
    while (!pending.empty()) {
      IoResult<std::size_t> w = std::size_t{0};
      if (more) {
        w = co_await to.write_some_more(pending);
      } else {
        w = co_await to.write_some(pending);
      }
      if (!w) throw CopyFailed{std::move(w).error()};
      if (*w == 0) {
        throw CopyFailed{IoError::make(IoErrorKind::write_zero, "write zero byte into writer")};
      }
      copied += *w;
      pending = pending.subspan(*w);
    }
    // A short read: the source looks drained, and the next read may wait for a long time, so
    // what was written goes out now. After a full one more is likely at once, and the
    // destination may send it together (it sends anyway once this task waits).
    if (!more && *n < buf.size()) {
      auto f = co_await to.flush();
      if (!f) throw CopyFailed{std::move(f).error()};
    }
  }
  if (auto f = co_await to.flush(); !f) throw CopyFailed{std::move(f).error()};
  if (auto s = co_await to.shutdown_write(); !s) throw CopyFailed{std::move(s).error()};
  co_return copied;
}

TunnelError failure_of(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (CopyFailed& f) {
    return TunnelError(std::move(f.error));
  }
}

using Counts = std::pair<std::uint64_t, std::uint64_t>;

// Runs on the streams' own thread, so both directions start inline here and each has reached
// its first wait before either can finish: Asio 1.81's co_spawn terminates the process when a
// coroutine is cancelled before it ever suspended.
asio::awaitable<std::optional<TunnelResult<Counts>>> copy_both(ByteStream& a, ByteStream& b) {
  auto ex = co_await asio::this_coro::executor;
  auto [order, e_ab, ab, e_ba, ba] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, copy_one_way(a, b), asio::deferred),
          asio::co_spawn(ex, copy_one_way(b, a), asio::deferred))
          .async_wait(asio::experimental::wait_for_one_error(), asio::use_awaitable);
  // The first failure is the one to report; the other direction then ended as cancelled.
  for (std::size_t i : order) {
    if (const std::exception_ptr& e = i == 0 ? e_ab : e_ba) co_return unexpected(failure_of(e));
  }
  co_return Counts{ab, ba};
}

}  // namespace

asio::awaitable<TunnelResult<Counts>> pipe_streams(std::unique_ptr<ByteStream> a,
                                                   std::unique_ptr<ByteStream> b) {
  // Both directions run on the caller's thread, which owns both streams: a stream sees at most
  // one read and one write at a time, never two running in parallel.
  auto copied = co_await copy_both(*a, *b);
  co_return std::move(*copied);
}

}  // namespace velmor_tunnel::device

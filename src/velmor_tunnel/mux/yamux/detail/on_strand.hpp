#pragma once

#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velmor_tunnel::mux::yamux::detail {

namespace asio = boost::asio;

template <class T>
asio::awaitable<std::optional<T>> as_optional(asio::awaitable<T> op) {
  co_return co_await std::move(op);
}

// Runs op on the session's strand and resumes the caller on its own executor. Cancellation of
// the caller's operation reaches op. (co_spawn needs a default-constructible result, hence the
// optional.)
template <class T>
asio::awaitable<T> on_strand(const asio::any_io_executor& strand, asio::awaitable<T> op) {
  auto r = co_await asio::co_spawn(strand, as_optional(std::move(op)), asio::use_awaitable);
  co_return std::move(*r);
}

inline asio::awaitable<void> on_strand(const asio::any_io_executor& strand,
                                       asio::awaitable<void> op) {
  co_await asio::co_spawn(strand, std::move(op), asio::use_awaitable);
}

}  // namespace velmor_tunnel::mux::yamux::detail

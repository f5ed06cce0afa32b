/*
 * within() races op against a timer of d. wrap lifts op's result into an optional so both sides of
 * the race have one result type. If the timer ends first, op is cancelled and nullopt returned.
 */
#pragma once

#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velmor_tunnel::mux::yamux::testing {

template <class T>
asio::awaitable<std::optional<T>> within(std::chrono::milliseconds d, asio::awaitable<T> op) {
  using namespace asio::experimental::awaitable_operators;
  auto wrap = [](asio::awaitable<T> a) -> asio::awaitable<std::optional<T>> {
    co_return co_await std::move(a);
  };
  auto r = co_await (wrap(std::move(op)) || sleep(d));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return std::nullopt;
}

}  // namespace velmor_tunnel::mux::yamux::testing

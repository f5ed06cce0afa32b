#pragma once
// Runs a coroutine to completion on a fresh io_context, for tests. One thread by default, as
// every context of the program's runtime has: a relay connection and all it carries live on one
// thread. More threads only for code that is meant to be used from several at once.

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/awaitable.hpp>

namespace velmor_tunnel::testing {

// f is a callable returning awaitable<T>, invoked on the context's executor.
template <class F>
auto run_async(F&& f, int threads = 1) {
  using Awaitable = decltype(f());
  using T = typename Awaitable::value_type;
  boost::asio::io_context ctx(threads);
  std::exception_ptr failure;
  std::optional<std::conditional_t<std::is_void_v<T>, int, T>> out;
  boost::asio::co_spawn(ctx, std::forward<F>(f)(), [&](std::exception_ptr e, auto... v) {
    if (e) failure = e;
    if constexpr (sizeof...(v) == 0) out.emplace(0); else out.emplace(std::move(v)...);
    ctx.stop();
  });
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { ctx.run(); });
  ctx.run();
  ctx.stop();
  for (auto& t : pool) t.join();
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<T>) return std::move(*out);
}

}  // namespace velmor_tunnel::testing

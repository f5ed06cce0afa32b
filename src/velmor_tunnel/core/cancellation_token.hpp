#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

namespace velmor_tunnel {

// A thread-safe, copyable cancellation flag shared by all its copies (the stop token, a
// multiplexer's closed token). Cancelling is idempotent and wakes every waiter; a wait started
// after the cancel completes at once.
class CancellationToken {
 public:
  CancellationToken();

  void cancel() const;
  bool is_cancelled() const noexcept;
  // Completes once the token is cancelled. Supports per-operation cancellation (a lost race):
  // then it ends with boost::system::system_error(operation_aborted). A wait still pending when
  // its execution context shuts down is destroyed there, with the coroutine that waits.
  boost::asio::awaitable<void> wait() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace velmor_tunnel

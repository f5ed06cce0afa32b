#pragma once
// The worker threads: each runs an io_context of its own, used by that one thread only. Whatever
// belongs to one relay connection (its WebSocket, its yamux session, every forwarded connection
// riding on it) is created on one of these contexts and stays there, so the data path needs no
// strand, no lock and no hand-off between threads. See docs/threads.md.

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

namespace velmor_tunnel {

class Runtime {
 public:
  // Starts `workers` threads (at least one). Throws what thread or context creation throws.
  explicit Runtime(std::size_t workers);
  // Stops every context and joins the threads.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  std::size_t size() const noexcept { return workers_.size(); }
  boost::asio::io_context& context(std::size_t i);
  // The contexts in turn, for spreading independent relay connections over the threads.
  boost::asio::io_context& next();

  // One thread runs each context, so the scheduler hands no handler to another thread and
  // polls nothing between handlers on its account. Its locks stay on (uncontended, they cost
  // little): posts come back from the blocking threads, and the development relay accepts on
  // one context for sockets of another, which registers them with that context's reactor.
  static constexpr int CONCURRENCY_HINT = BOOST_ASIO_CONCURRENCY_HINT_1;

 private:
  struct Worker;
  void stop_all() noexcept;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace velmor_tunnel

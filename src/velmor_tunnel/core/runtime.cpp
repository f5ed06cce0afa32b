/*
 * Starts worker threads, each running its own io_context, which a work guard keeps from returning
 * when idle, and hands the contexts out by index or in turn. Teardown, on destruction or when
 * construction throws part-way, releases every guard and stops every context before joining any
 * thread.
 */
#include "velmor_tunnel/core/runtime.hpp"

#include <algorithm>

#include <boost/asio/executor_work_guard.hpp>

namespace asio = boost::asio;

namespace velmor_tunnel {

struct Runtime::Worker {
  asio::io_context ctx{CONCURRENCY_HINT};
  asio::executor_work_guard<asio::io_context::executor_type> guard{ctx.get_executor()};
  std::thread thread;
};

Runtime::Runtime(std::size_t workers) {
  workers_.reserve(std::max<std::size_t>(workers, 1));
  try {
    // A request for zero workers still starts one.
    for (std::size_t i = 0; i < std::max<std::size_t>(workers, 1); ++i) {
      auto w = std::make_unique<Worker>();
      w->thread = std::thread([ctx = &w->ctx] { ctx->run(); });
      workers_.push_back(std::move(w));
    }
  } catch (...) {
    stop_all();
    throw;
  }
}

Runtime::~Runtime() { stop_all(); }

void Runtime::stop_all() noexcept {
  for (auto& w : workers_) {
    w->guard.reset();
    w->ctx.stop();
  }
  for (auto& w : workers_) {
    if (w->thread.joinable()) w->thread.join();
  }
  workers_.clear();
}

asio::io_context& Runtime::context(std::size_t i) { return workers_[i]->ctx; }

asio::io_context& Runtime::next() {
  return workers_[next_.fetch_add(1, std::memory_order_relaxed) % workers_.size()]->ctx;
}

}  // namespace velmor_tunnel

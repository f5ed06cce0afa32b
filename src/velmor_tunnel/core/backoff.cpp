/*
 * Computes reconnect delays whose jitter comes from a per-thread generator, so threads share no
 * random state.
 */
#include "velmor_tunnel/core/backoff.hpp"

#include <algorithm>
#include <random>

namespace velmor_tunnel {

namespace {
std::mt19937_64& thread_rng() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return rng;
}
}  // namespace

std::chrono::milliseconds Backoff::next_delay() {
  // Example: current 1000 ms gives jitter 0..250, a delay of 1000..1250 ms, and current then
  // becomes 2000 ms.
  const auto bound = current_.count() / 4;
  std::uniform_int_distribution<std::chrono::milliseconds::rep> jitter(0, bound);
  const auto delay = current_ + std::chrono::milliseconds(jitter(thread_rng()));
  current_ = std::min(current_ * 2, MAX_BACKOFF);
  return delay;
}

}  // namespace velmor_tunnel

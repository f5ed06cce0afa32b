/*
 * Converts wall-clock readings to whole Unix seconds.
 */
#include "velmor_tunnel/core/clock.hpp"

namespace velmor_tunnel {

std::uint64_t unix_secs_at(std::chrono::system_clock::time_point t) {
  const auto since = t.time_since_epoch();
  // A reading before the epoch returns 0 instead of wrapping to a huge unsigned value.
  if (since < std::chrono::system_clock::duration::zero()) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::uint64_t unix_now_secs() { return unix_secs_at(std::chrono::system_clock::now()); }

}  // namespace velmor_tunnel

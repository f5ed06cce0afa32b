#pragma once

#include <chrono>

namespace velmor_tunnel {

inline constexpr std::chrono::milliseconds INITIAL_BACKOFF{1000};
inline constexpr std::chrono::milliseconds MAX_BACKOFF{30000};

// The jittered exponential delay between reconnect attempts of the device end.
class Backoff {
 public:
  Backoff() = default;  // current = INITIAL_BACKOFF
  static Backoff create() { return Backoff(); }

  void reset() { current_ = INITIAL_BACKOFF; }
  // current plus a uniform jitter of 0..current/4 ms (both ends included); then doubles current,
  // capped at MAX_BACKOFF.
  std::chrono::milliseconds next_delay();
  std::chrono::milliseconds current() const { return current_; }

 private:
  std::chrono::milliseconds current_ = INITIAL_BACKOFF;
};

}  // namespace velmor_tunnel

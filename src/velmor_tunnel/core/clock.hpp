#pragma once

#include <chrono>
#include <cstdint>

namespace velmor_tunnel {

// Whole seconds since 1970-01-01T00:00:00Z by the wall clock, rounded down; 0 before 1970.
std::uint64_t unix_now_secs();
// The same for a given clock reading.
std::uint64_t unix_secs_at(std::chrono::system_clock::time_point t);

}  // namespace velmor_tunnel

#pragma once

#include <string>

namespace velmor_tunnel::app {

// The shortest decimal digits that read back as the same finite double:
// value = (negative ? -1 : 1) × 0.digits × 10^point.
struct ShortestDecimal {
  bool negative = false;
  std::string digits;
  int point = 0;
};

ShortestDecimal shortest_decimal(double finite_value);

}  // namespace velmor_tunnel::app

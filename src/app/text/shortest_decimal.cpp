/*
 * Turns a finite double into its sign, its shortest round-trip digits and a decimal point
 * position, by parsing the scientific form std::to_chars writes when no precision is given.
 */
#include "app/text/shortest_decimal.hpp"

#include <charconv>
#include <string_view>

namespace velmor_tunnel::app {

ShortestDecimal shortest_decimal(double finite_value) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, finite_value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));  // "-d.ddde+XX"
  ShortestDecimal out;
  if (sci.front() == '-') {
    out.negative = true;
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  int exponent = 0;
  const char* exp_begin = sci.data() + e + 1;
  if (*exp_begin == '+') ++exp_begin;
  std::from_chars(exp_begin, sci.data() + sci.size(), exponent);
  for (char c : sci.substr(0, e)) {
    if (c != '.') out.digits += c;
  }
  // Scientific d.ddd × 10^e equals 0.dddd × 10^(e+1): "1.5e+00" gives digits "15" and point 1.
  out.point = exponent + 1;
  return out;
}

}  // namespace velmor_tunnel::app

#include "app/cli/numbers.hpp"

namespace velmor_tunnel::app {

Result<std::uint64_t, std::string> parse_unsigned(std::string_view text, std::uint64_t max) {
  if (text.empty()) return unexpected(std::string(EMPTY_NUMBER));
  if (text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty()) return unexpected(std::string(INVALID_DIGIT));
  }
  std::uint64_t value = 0;
  // Digits are checked left to right, so whichever fault comes first is the one reported.
  for (char c : text) {
    if (c < '0' || c > '9') return unexpected(std::string(INVALID_DIGIT));
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (max - digit) / 10) return unexpected(std::string(NUMBER_TOO_LARGE));
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace velmor_tunnel::app

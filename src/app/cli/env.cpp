/*
 * Turns environment values into start-up settings: a checked worker-thread count and the colour
 * switch. Each function takes the variable's text as a pointer that is null when the variable is
 * unset.
 */
#include "app/cli/env.hpp"

#include <cstdint>
#include <limits>
#include <thread>

#include "app/cli/numbers.hpp"
#include "app/text/utf8_text.hpp"

namespace velmor_tunnel::app {

Result<std::size_t, std::string> worker_count(const char* value) {
  if (value == nullptr) {
    // hardware_concurrency may report 0 when the count is unknown, so the fallback is raised to 1.
    const unsigned n = std::thread::hardware_concurrency();
    return static_cast<std::size_t>(n == 0 ? 1 : n);
  }
  const std::string_view text(value);
  const std::string name(WORKER_THREADS_ENV);
  if (!is_valid_utf8(text)) return unexpected(name + " must be valid unicode");
  auto n = parse_unsigned(text, std::numeric_limits<std::size_t>::max());
  if (!n) {
    return unexpected(name + " must be a decimal number greater than 0 (one leading \"+\" allowed): " +
                      n.error() + " (value: \"" + std::string(text) + "\")");
  }
  // parse_unsigned accepts "0" and "+0", so zero is refused here.
  if (*n == 0) return unexpected(name + " must be greater than 0 (value: \"0\")");
  return static_cast<std::size_t>(*n);
}

bool ansi_enabled(const char* no_color) noexcept {
  if (no_color == nullptr) return true;
  // An empty or non-UTF-8 NO_COLOR value counts as unset and keeps colours on.
  const std::string_view v(no_color);
  return v.empty() || !is_valid_utf8(v);
}

}  // namespace velmor_tunnel::app

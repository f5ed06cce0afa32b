// Arbitrary text as a "host:port" target. The text splits at its last ":"; the port is an
// optional "+" and decimal digits up to 65535, its first fault (read left to right) named. An
// accepted target gives the host as written and reads back the same from host ":" port.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/cli/numbers.hpp"
#include "app/runner.hpp"

using namespace velmor_tunnel::app;

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// The port as the rule above reads it: its value, or the text of its first fault.
struct Expected {
  std::uint32_t port = 0;
  std::string_view error;
};

Expected read_port(std::string_view s) {
  if (s.empty()) return {0, EMPTY_NUMBER};
  if (s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return {0, INVALID_DIGIT};
  std::uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return {0, INVALID_DIGIT};
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    if (v > 65535) return {0, NUMBER_TOO_LARGE};
  }
  return {v, {}};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(bytes), size);
  const auto target = parse_target(text);
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    check(!target && target.error().display() == "target must be host:port");
    return 0;
  }
  const Expected want = read_port(text.substr(colon + 1));
  if (!want.error.empty()) {
    check(!target && target.error().kind() == CommandError::Kind::text &&
          target.error().display() == want.error);
    return 0;
  }
  check(target.has_value());
  check(target->host == text.substr(0, colon) && target->port == want.port);
  const auto again = parse_target(target->host + ":" + std::to_string(target->port));
  check(again && again->host == target->host && again->port == target->port);
  return 0;
}

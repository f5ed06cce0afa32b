/*
 * Decides when a profile's token is due for renewal, and reads and writes the TOKEN_EXPIRES text.
 * refresh_due finds TOKEN through profile_token and reads TOKEN_EXPIRES through
 * parse_token_expires, then compares it with the given time, such as unix_now_f64.
 * format_token_expires writes a value back in a form that parse_token_expires reads, NaN and the
 * infinities included.
 */
#include "app/auth/token_expiry.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>

#include "app/text/shortest_decimal.hpp"

namespace velmor_tunnel::app {
namespace {

bool equals_ignoring_case(std::string_view a, std::string_view lower) {
  return a.size() == lower.size() &&
         std::equal(a.begin(), a.end(), lower.begin(), [](char x, char y) {
           // Only ASCII capitals in a are folded; the second text must already be lower case.
           return (x >= 'A' && x <= 'Z' ? static_cast<char>(x - 'A' + 'a') : x) == y;
         });
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// digits [. digits] [e|E [sign] digits], with at least one digit before the exponent.
bool is_decimal_number(std::string_view s) {
  std::size_t i = 0, mantissa_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++mantissa_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++mantissa_digits;
  }
  // Digits on either side of the point count, so "5." and ".5" pass while "." and "e5" fail.
  if (mantissa_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const std::size_t exp_start = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    // An exponent marker needs digits after it, so "1e" and "1e+" fail.
    if (i == exp_start) return false;
  }
  return i == s.size();
}

}  // namespace

double unix_now_f64() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const double secs = std::chrono::duration<double>(since).count();
  return secs < 0 ? 0.0 : secs;
}

std::optional<double> parse_token_expires(std::string_view text) {
  bool negative = false;
  // The sign is taken off here, once, because is_decimal_number accepts none. This lets "-inf" and
  // "+nan" read, while "--1" fails.
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  double value;
  if (equals_ignoring_case(text, "inf") || equals_ignoring_case(text, "infinity")) {
    value = HUGE_VAL;
  } else if (equals_ignoring_case(text, "nan")) {
    value = std::nan("");
  } else if (is_decimal_number(text)) {
    const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
    // Out of range: from_chars leaves the value alone, but the text still names a number too
    // large or too small for a double, which strtod turns into infinity or zero.
    if (r.ec == std::errc::result_out_of_range) {
      value = std::strtod(std::string(text).c_str(), nullptr);
    } else if (r.ec != std::errc{}) {
      return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  return negative ? -value : value;
}

std::string format_token_expires(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  const auto [negative, digits, point] = shortest_decimal(value);
  const int n = static_cast<int>(digits.size());
  std::string out = negative ? "-" : "";
  // point counts the digits before the decimal point, as the three cases use it. Digits "5" with
  // point -2 give "0.005", digits "17" with point 4 give "1700", and digits "125" with point 1
  // give "1.25".
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<std::size_t>(point - n), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

std::optional<std::string> profile_token(const Profile& profile) {
  const auto it = profile.find("TOKEN");
  if (it == profile.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

bool refresh_due(const Profile& profile, double now) {
  if (!profile_token(profile)) return true;
  const auto it = profile.find("TOKEN_EXPIRES");
  // A token with no expiry, or an empty one, is never renewed early.
  if (it == profile.end() || it->second.empty()) return false;
  // With an expiry of 1000 the token is due from now = 970 on. Text that does not read gives none
  // and so no refresh.
  const auto expires = parse_token_expires(it->second);
  // nan compares false, so it never refreshes.
  return expires && now >= *expires - REFRESH_MARGIN;
}

}  // namespace velmor_tunnel::app

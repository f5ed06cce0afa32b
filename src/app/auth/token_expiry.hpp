#pragma once
// When a profile's token is renewed, and how its expiry is written back.

#include <optional>
#include <string>
#include <string_view>

#include "app/auth/profile.hpp"

namespace velmor_tunnel::app {

// A token is renewed once the clock has reached its expiry minus this margin.
inline constexpr double REFRESH_MARGIN = 30.0;

// Seconds since 1970-01-01 UTC by the wall clock, with their fraction; 0 before 1970.
double unix_now_f64();

// A TOKEN_EXPIRES text as a double: optional sign, digits with optional fraction and exponent,
// or inf, infinity, nan in any letter case. None when it does not read.
std::optional<double> parse_token_expires(std::string_view text);

// The shortest positional text that reads back as the same double; no fraction when whole.
std::string format_token_expires(double value);

// The profile's token: TOKEN when present and not empty.
std::optional<std::string> profile_token(const Profile& profile);

// Whether the profile's token must be renewed at the time `now`.
bool refresh_due(const Profile& profile, double now);

}  // namespace velmor_tunnel::app

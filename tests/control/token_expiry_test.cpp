/*
 * Tests how the stored token expiry is read, written and acted on. parse_token_expires turns text
 * into an optional double. format_token_expires prints a double so that parsing gives it back
 * unchanged. refresh_due decides from a Profile's TOKEN and TOKEN_EXPIRES entries and the current
 * time whether the token should be refreshed.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "app/auth/token_expiry.hpp"

namespace velmor_tunnel::app {
namespace {

// Accepted: an optional sign, a leading or trailing dot, an exponent, and INF, Infinity or NaN.
// 1e400 overflows to HUGE_VAL and 1e-400 underflows to 0. Rejected: trailing text, empty text, a
// leading space, hex, nan(...), a bare "e", a lone dot and a doubled sign.
TEST(ParseTokenExpires, Forms) {
  struct Case {
    const char* text;
    std::optional<double> value;
  } cases[] = {
      {"1700000000", 1700000000.0}, {"1e9", 1e9},      {"+12.5", 12.5},   {"-3", -3.0},
      {".5", 0.5},                  {"5.", 5.0},       {"1E+2", 100.0},   {"INF", HUGE_VAL},
      {"-Infinity", -HUGE_VAL},     {"1e400", HUGE_VAL}, {"1e-400", 0.0},
      {"12abc", std::nullopt},      {"", std::nullopt}, {" 1", std::nullopt}, {"0x10", std::nullopt},
      {"nan(1)", std::nullopt},     {"1e", std::nullopt}, {".", std::nullopt}, {"++1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_token_expires(c.text), c.value) << c.text;
  // NaN is checked apart from the table because NaN never compares equal, so EXPECT_EQ would fail.
  const auto nan = parse_token_expires("NaN");
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(*nan));
}

TEST(FormatTokenExpires, ShortestPositionalText) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {1700003600.0, "1700003600"},
      {1700003600.25, "1700003600.25"},
      {1700000000.123456, "1700000000.123456"},
      {1e21, "1000000000000000000000"},
      {1.5e-7, "0.00000015"},
      {-2.5, "-2.5"},
      {0.0, "0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_token_expires(c.value), c.text);
    EXPECT_EQ(parse_token_expires(format_token_expires(c.value)), c.value) << c.text;
  }
}

// A token is due when it is missing or empty. With a token, it is not due when the expiry is
// missing, empty, unreadable or NaN. Otherwise it is due when expiry - now is 30 s or less:
// 1000030 - 1000000 = 30 is due, 30.5 is not, and -inf is due.
TEST(RefreshDue, Decisions) {
  const double now = 1'000'000.0;
  auto profile = [](std::optional<std::string> token, std::optional<std::string> expires) {
    Profile p;
    if (token) p["TOKEN"] = *token;
    if (expires) p["TOKEN_EXPIRES"] = *expires;
    return p;
  };
  struct Case {
    Profile profile;
    bool due;
  } cases[] = {
      {profile(std::nullopt, "9999999999"), true},  // no token
      {profile("", std::nullopt), true},           // empty token counts as none
      {profile("t", std::nullopt), false},         // no expiry known
      {profile("t", ""), false},
      {profile("t", "1000029.5"), true},  // 29.5 s ahead
      {profile("t", "1000030.5"), false},  // 30.5 s ahead
      {profile("t", "1000030"), true},     // exactly at the margin
      {profile("t", "999000"), true},      // already expired
      {profile("t", "1000029.5x"), false},  // unreadable: never refreshed
      {profile("t", "nan"), false},
      {profile("t", "-inf"), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refresh_due(c.profile, now), c.due)
        << (c.profile.count("TOKEN_EXPIRES") ? c.profile.at("TOKEN_EXPIRES") : "<none>");
  }
}

}  // namespace
}  // namespace velmor_tunnel::app

/*
 * Tests parse_target, which splits text at its last colon into a host and a port. "::1:22" gives
 * host "::1" and "a:b:0" gives host "a:b". The host is kept as written, brackets included, and may
 * be empty. The port is decimal, fits in 16 bits, allows one leading "+" and leading zeros, and
 * allows no spaces.
 */
#include <gtest/gtest.h>

#include "app/runner.hpp"

using velmor_tunnel::app::parse_target;

namespace {

TEST(ParseTarget, HostAndPort) {
  struct Case {
    const char* text;
    const char* host;
    std::uint16_t port;
  };
  // The cases show the last colon always wins. "[::1]:8080" keeps its brackets in the host, and
  // port 0 is accepted.
  const Case cases[] = {
      {"localhost:22", "localhost", 22}, {":22", "", 22},          {"::1:22", "::1", 22},
      {"h:+22", "h", 22},                {"h:0022", "h", 22},      {"h:65535", "h", 65535},
      {"[::1]:8080", "[::1]", 8080},     {"a:b:0", "a:b", 0},
  };
  for (const auto& c : cases) {
    auto t = parse_target(c.text);
    ASSERT_TRUE(t) << c.text << ": " << t.error().display();
    EXPECT_EQ(t->host, c.host);
    EXPECT_EQ(t->port, c.port);
  }
}

TEST(ParseTarget, Errors) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Each error text is checked exactly. Text with no colon fails the host:port rule, while an
  // empty port, signs and spaces fail integer parsing. Values above 65535 fail the range check,
  // however many digits they have.
  const Case cases[] = {
      {"localhost", "target must be host:port"},
      {"", "target must be host:port"},
      {"localhost:", "cannot parse integer from empty string"},
      {"h:-1", "invalid digit found in string"},
      {"h:+", "invalid digit found in string"},
      {"h: 22", "invalid digit found in string"},
      {"h:22 ", "invalid digit found in string"},
      {"h:++1", "invalid digit found in string"},
      {"h:65536", "number too large to fit in target type"},
      {"h:99999999999999999999999", "number too large to fit in target type"},
  };
  for (const auto& c : cases) {
    auto t = parse_target(c.text);
    ASSERT_FALSE(t) << c.text;
    EXPECT_EQ(t.error().display(), c.error) << c.text;
  }
}

}  // namespace

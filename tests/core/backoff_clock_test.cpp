/*
 * Tests Backoff's delay sequence with its random jitter, and the Unix-seconds conversion in the
 * clock helpers.
 */
#include <gtest/gtest.h>

#include "velmor_tunnel/core/backoff.hpp"
#include "velmor_tunnel/core/clock.hpp"

using namespace velmor_tunnel;
using namespace std::chrono_literals;

// From the table: current starts at 1 s. Each next_delay returns current plus 0–25% jitter and
// then doubles current, capped at 30 s. For example, at 16 s the delay is 16–20 s and current
// becomes min(32, 30) = 30. After that the delay stays at 30–37.5 s. The jitter is random, so each
// round repeats 200 times.
TEST(Backoff, DelaysDoubleUpToTheCapWithBoundedJitter) {
  struct Step {
    std::chrono::milliseconds lo, hi, current_after;
  };
  const Step steps[] = {{1000ms, 1250ms, 2s},   {2s, 2500ms, 4s},   {4s, 5s, 8s},
                        {8s, 10s, 16s},         {16s, 20s, 30s},    {30s, 37500ms, 30s},
                        {30s, 37500ms, 30s}};
  for (int round = 0; round < 200; ++round) {
    Backoff b;
    for (const auto& s : steps) {
      auto d = b.next_delay();
      ASSERT_GE(d, s.lo);
      ASSERT_LE(d, s.hi);
      ASSERT_EQ(b.current(), s.current_after);
    }
    b.reset();
    EXPECT_EQ(b.current(), INITIAL_BACKOFF);
    auto d = b.next_delay();
    EXPECT_GE(d, 1000ms);
    EXPECT_LE(d, 1250ms);
  }
}

// Tries up to 20000 fresh backoffs until both 1000 ms and 1250 ms have been seen, proving that
// both ends of the jitter range can occur.
TEST(Backoff, JitterReachesBothEnds) {
  bool saw_zero = false, saw_bound = false;
  for (int i = 0; i < 20000 && !(saw_zero && saw_bound); ++i) {
    Backoff b;
    auto d = b.next_delay();
    saw_zero |= d == 1000ms;
    saw_bound |= d == 1250ms;
  }
  EXPECT_TRUE(saw_zero);
  EXPECT_TRUE(saw_bound);
}

// Partial seconds round down (1999 ms gives 1), and times before the epoch give 0, not a negative
// number.
TEST(Clock, UnixSecondsRoundDownAndClampBefore1970) {
  using sc = std::chrono::system_clock;
  EXPECT_EQ(unix_secs_at(sc::time_point{} + 500ms), 0u);
  EXPECT_EQ(unix_secs_at(sc::time_point{} + 1s), 1u);
  EXPECT_EQ(unix_secs_at(sc::time_point{} - 1s), 0u);
  EXPECT_EQ(unix_secs_at(sc::time_point{} + 1999ms), 1u);
  EXPECT_GT(unix_now_secs(), 1700000000u);
}

/*
 * Checks the debug text of SessionStats, from all zeros to the largest 64-bit count printed in
 * full.
 */
#include <gtest/gtest.h>

#include "velmor_tunnel/device/session_info.hpp"

using velmor_tunnel::device::SessionStats;

TEST(SessionStats, DebugForm) {
  EXPECT_EQ(debug_string(SessionStats{}),
            "SessionStats { streams_opened: 0, streams_refused: 0, reconnects: 0 }");
  EXPECT_EQ(debug_string(SessionStats{18446744073709551615ull, 0, 7}),
            "SessionStats { streams_opened: 18446744073709551615, streams_refused: 0, "
            "reconnects: 7 }");
}

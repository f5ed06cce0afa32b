/*
 * Tests the startup environment readers. worker_count parses the worker-thread setting, or falls
 * back to the hardware thread count when it is unset. ansi_enabled decides from the colour setting
 * whether ANSI colours stay on.
 */
#include <gtest/gtest.h>

#include <thread>

#include "app/cli/env.hpp"

using namespace velmor_tunnel::app;

namespace {

TEST(WorkerCount, AcceptedValues) {
  // The value accepts one leading "+" and leading zeros, so "0012" gives 12.
  EXPECT_EQ(*worker_count("4"), 4u);
  EXPECT_EQ(*worker_count("+4"), 4u);
  EXPECT_EQ(*worker_count("0012"), 12u);
  const unsigned hw = std::thread::hardware_concurrency();
  // When the setting is unset, the count is hardware_concurrency, or 1 when that reports 0.
  EXPECT_EQ(*worker_count(nullptr), hw == 0 ? 1u : hw);
}

TEST(WorkerCount, RefusedValuesNameTheVariableAndTheRule) {
  struct Case {
    const char* value;
    const char* message;
  };
  // Each refusal names the variable, states the rule and quotes the value. "0" parses but breaks
  // the greater-than-0 rule, so its message has no parse detail. Text that is not valid unicode is
  // refused before any parsing.
  const Case cases[] = {
      {"0", "VELMOR_WORKER_THREADS must be greater than 0 (value: \"0\")"},
      {"4 ", "VELMOR_WORKER_THREADS must be a decimal number greater than 0 (one leading \"+\" allowed): "
             "invalid digit found in string (value: \"4 \")"},
      {"-1", "VELMOR_WORKER_THREADS must be a decimal number greater than 0 (one leading \"+\" allowed): "
             "invalid digit found in string (value: \"-1\")"},
      {"", "VELMOR_WORKER_THREADS must be a decimal number greater than 0 (one leading \"+\" allowed): "
           "cannot parse integer from empty string (value: \"\")"},
      {"four", "VELMOR_WORKER_THREADS must be a decimal number greater than 0 (one leading \"+\" allowed): "
               "invalid digit found in string (value: \"four\")"},
      {"++4", "VELMOR_WORKER_THREADS must be a decimal number greater than 0 (one leading \"+\" allowed): "
              "invalid digit found in string (value: \"++4\")"},
      {"99999999999999999999", "VELMOR_WORKER_THREADS must be a decimal number greater than 0 (one leading \"+\" "
                               "allowed): number too large to fit in target type (value: \"99999999999999999999\")"},
      {"\xff", "VELMOR_WORKER_THREADS must be valid unicode"},
  };
  for (const auto& c : cases) {
    auto r = worker_count(c.value);
    ASSERT_FALSE(r) << c.value;
    EXPECT_EQ(r.error(), c.message);
  }
}

// Colours stay on when the value is unset, empty or not valid text. Any other non-empty value
// turns them off, even "0" and "false".
TEST(NoColor, OnlyANonEmptyTextTurnsColoursOff) {
  EXPECT_TRUE(ansi_enabled(nullptr));
  EXPECT_TRUE(ansi_enabled(""));
  EXPECT_TRUE(ansi_enabled("\xff"));
  EXPECT_FALSE(ansi_enabled("0"));
  EXPECT_FALSE(ansi_enabled("false"));
  EXPECT_FALSE(ansi_enabled("1"));
}

}  // namespace

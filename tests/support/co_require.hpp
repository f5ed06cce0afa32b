#pragma once
// ASSERT_* cannot return from a coroutine: CO_REQUIRE records the failure and throws, which ends
// the coroutine and reaches run_async as the test's exception.

#include <stdexcept>

#include <gtest/gtest.h>

#define CO_REQUIRE(c)                                 \
  do {                                                \
    if (!(c)) {                                       \
      ADD_FAILURE() << "requirement failed: " #c;     \
      throw std::runtime_error("requirement failed"); \
    }                                                 \
  } while (0)

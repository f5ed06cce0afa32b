#include <gtest/gtest.h>

#include "app/log/filter.hpp"

using velmor_tunnel::app::LogFilter;
using Level = velmor_tunnel::log::Level;

namespace {

constexpr const char* DEVICE = "velmor_tunnel::device";
constexpr const char* CLIENT = "velmor_tunnel::client";
constexpr const char* LIB = "hyper::client";

struct Case {
  const char* value;  // nullptr: the variable is unset
  Level level;
  const char* target;
  bool enabled;
};

TEST(LogFilter, DirectiveRules) {
  const std::string not_utf8 = "debug\xff";
  const Case cases[] = {
      // Unset and invalid values fall back to "warn".
      {nullptr, Level::warn, DEVICE, true},
      {nullptr, Level::info, DEVICE, false},
      {nullptr, Level::error, LIB, true},
      {not_utf8.c_str(), Level::debug, DEVICE, false},
      {not_utf8.c_str(), Level::warn, DEVICE, true},
      {"debug,velmor_tunnel=loud", Level::debug, DEVICE, false},
      {"debug,velmor_tunnel=loud", Level::warn, DEVICE, true},
      {"=debug", Level::info, DEVICE, false},
      {"debug,a b", Level::info, DEVICE, false},
      // The empty value enables nothing, WARN and ERROR included.
      {"", Level::warn, DEVICE, false},
      {"", Level::error, LIB, false},
      // Empty pieces are skipped.
      {",,warn,", Level::warn, DEVICE, true},
      {",,warn,", Level::info, DEVICE, false},
      // Level names in any case; off lets nothing through.
      {"INFO", Level::info, LIB, true},
      {"Info", Level::debug, LIB, false},
      {"off", Level::error, LIB, false},
      // A target alone enables every level of the targets it begins.
      {"velmor", Level::trace, DEVICE, true},
      {"velmor", Level::error, LIB, false},
      // target=level decides for its targets only; unmatched targets are dropped.
      {"velmor_tunnel=debug", Level::debug, DEVICE, true},
      {"velmor_tunnel=debug", Level::trace, DEVICE, false},
      {"velmor_tunnel=debug", Level::error, LIB, false},
      {"velmor_tunnel=info", Level::debug, DEVICE, false},
      // The longest matching target wins; level-only only when no target matches.
      {"info,velmor_tunnel::device=warn", Level::info, DEVICE, false},
      {"info,velmor_tunnel::device=warn", Level::warn, DEVICE, true},
      {"info,velmor_tunnel::device=warn", Level::info, CLIENT, true},
      {"info,velmor_tunnel::device=warn", Level::info, LIB, true},
      {"velmor_tunnel::device=error,velmor_tunnel=trace", Level::warn, DEVICE, false},
      {"velmor_tunnel::device=error,velmor_tunnel=trace", Level::trace, CLIENT, true},
      {"velmor_tunnel=off,trace", Level::error, DEVICE, false},
      // A later directive for the same target replaces the earlier one.
      {"velmor_tunnel=trace,velmor_tunnel=error", Level::warn, DEVICE, false},
      {"error,trace", Level::trace, LIB, true},
      {"trace,error", Level::warn, LIB, false},
  };
  for (const auto& c : cases) {
    const auto f = LogFilter::from_env(c.value);
    EXPECT_EQ(f.enabled(c.level, c.target), c.enabled)
        << "value=" << (c.value ? c.value : "<unset>") << " level=" << static_cast<int>(c.level)
        << " target=" << c.target;
  }
}

TEST(LogFilter, MaxLevelIsTheMostVerboseDirective) {
  EXPECT_EQ(LogFilter::from_env(nullptr).max_level(), Level::warn);
  EXPECT_EQ(LogFilter::from_env("error,velmor_tunnel=debug").max_level(), Level::debug);
  EXPECT_EQ(LogFilter::from_env("velmor").max_level(), Level::trace);
  EXPECT_EQ(LogFilter::from_env("").max_level(), std::nullopt);
  EXPECT_EQ(LogFilter::from_env("off").max_level(), std::nullopt);
}

TEST(LogFilter, InvalidValuesAreRefusedAsAWhole) {
  EXPECT_FALSE(LogFilter::parse("info,velmor_tunnel=loud"));
  EXPECT_FALSE(LogFilter::parse("velmor_tunnel="));
  EXPECT_FALSE(LogFilter::parse("a=b=info"));
  ASSERT_TRUE(LogFilter::parse(",,"));
  EXPECT_TRUE(LogFilter::parse(",,")->directives().empty());
}

}  // namespace

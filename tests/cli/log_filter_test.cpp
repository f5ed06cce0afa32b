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
      {nullptr, Level::Warn, DEVICE, true},
      {nullptr, Level::Info, DEVICE, false},
      {nullptr, Level::Error, LIB, true},
      {not_utf8.c_str(), Level::Debug, DEVICE, false},
      {not_utf8.c_str(), Level::Warn, DEVICE, true},
      {"debug,velmor_tunnel=loud", Level::Debug, DEVICE, false},
      {"debug,velmor_tunnel=loud", Level::Warn, DEVICE, true},
      {"=debug", Level::Info, DEVICE, false},
      {"debug,a b", Level::Info, DEVICE, false},
      // The empty value enables nothing, WARN and ERROR included.
      {"", Level::Warn, DEVICE, false},
      {"", Level::Error, LIB, false},
      // Empty pieces are skipped.
      {",,warn,", Level::Warn, DEVICE, true},
      {",,warn,", Level::Info, DEVICE, false},
      // Level names in any case; off lets nothing through.
      {"INFO", Level::Info, LIB, true},
      {"Info", Level::Debug, LIB, false},
      {"off", Level::Error, LIB, false},
      // A target alone enables every level of the targets it begins.
      {"velmor", Level::Trace, DEVICE, true},
      {"velmor", Level::Error, LIB, false},
      // target=level decides for its targets only; unmatched targets are dropped.
      {"velmor_tunnel=debug", Level::Debug, DEVICE, true},
      {"velmor_tunnel=debug", Level::Trace, DEVICE, false},
      {"velmor_tunnel=debug", Level::Error, LIB, false},
      {"velmor_tunnel=info", Level::Debug, DEVICE, false},
      // The longest matching target wins; level-only only when no target matches.
      {"info,velmor_tunnel::device=warn", Level::Info, DEVICE, false},
      {"info,velmor_tunnel::device=warn", Level::Warn, DEVICE, true},
      {"info,velmor_tunnel::device=warn", Level::Info, CLIENT, true},
      {"info,velmor_tunnel::device=warn", Level::Info, LIB, true},
      {"velmor_tunnel::device=error,velmor_tunnel=trace", Level::Warn, DEVICE, false},
      {"velmor_tunnel::device=error,velmor_tunnel=trace", Level::Trace, CLIENT, true},
      {"velmor_tunnel=off,trace", Level::Error, DEVICE, false},
      // A later directive for the same target replaces the earlier one.
      {"velmor_tunnel=trace,velmor_tunnel=error", Level::Warn, DEVICE, false},
      {"error,trace", Level::Trace, LIB, true},
      {"trace,error", Level::Warn, LIB, false},
  };
  for (const auto& c : cases) {
    const auto f = LogFilter::from_env(c.value);
    EXPECT_EQ(f.enabled(c.level, c.target), c.enabled)
        << "value=" << (c.value ? c.value : "<unset>") << " level=" << static_cast<int>(c.level)
        << " target=" << c.target;
  }
}

TEST(LogFilter, MaxLevelIsTheMostVerboseDirective) {
  EXPECT_EQ(LogFilter::from_env(nullptr).max_level(), Level::Warn);
  EXPECT_EQ(LogFilter::from_env("error,velmor_tunnel=debug").max_level(), Level::Debug);
  EXPECT_EQ(LogFilter::from_env("velmor").max_level(), Level::Trace);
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

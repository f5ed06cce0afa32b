/*
 * Tests the log line formatter. format_timestamp renders a time point as a UTC ISO-8601 string cut
 * to microseconds. format_line builds "timestamp level target: message fields", either plain or
 * with ANSI colours, and takes the time as a parameter so the expected lines are fixed. Every
 * event uses the device target. Messages and field names and values are escaped for control
 * characters, while the formatter's own colour codes stay raw.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "app/log/format.hpp"

using namespace velmor_tunnel;
using app::format_line;
using app::format_timestamp;

namespace {

// 2026-03-04T05:06:07.089012345Z
std::chrono::system_clock::time_point at() {
  using namespace std::chrono;
  // The nanosecond sum is cast to system_clock's own duration; the expected ".089012" holds
  // whenever that duration is no coarser than a microsecond.
  return system_clock::time_point(duration_cast<system_clock::duration>(
      sys_days(year(2026) / 3 / 4).time_since_epoch() + hours(5) + minutes(6) + seconds(7) + nanoseconds(89012345)));
}

log::Event event(log::Level level, std::string message, std::vector<log::Field> fields = {}) {
  return log::Event{level, log::TARGET_DEVICE, std::move(message), std::move(fields)};
}

// The fraction is cut, not rounded: 089012345 ns gives .089012. The epoch gives all zeros.
TEST(LogFormat, TimestampCutsToMicroseconds) {
  EXPECT_EQ(format_timestamp(at()), "2026-03-04T05:06:07.089012Z");
  EXPECT_EQ(format_timestamp(std::chrono::system_clock::time_point{}), "1970-01-01T00:00:00.000000Z");
}

// The level is right-aligned in five columns after one space, so INFO and WARN get an extra
// leading space. Fields follow the message as name=value, separated by single spaces.
TEST(LogFormat, PlainLines) {
  struct Case {
    log::Event e;
    std::string line;
  };
  const Case cases[] = {
      {event(log::Level::info, "device session connected", {{"sid", "s1"}}),
       "2026-03-04T05:06:07.089012Z  INFO velmor_tunnel::device: device session connected sid=s1\n"},
      {event(log::Level::warn, "connect failed: io: refused"),
       "2026-03-04T05:06:07.089012Z  WARN velmor_tunnel::device: connect failed: io: refused\n"},
      {event(log::Level::trace, "t"), "2026-03-04T05:06:07.089012Z TRACE velmor_tunnel::device: t\n"},
      {event(log::Level::debug, "d"), "2026-03-04T05:06:07.089012Z DEBUG velmor_tunnel::device: d\n"},
      {event(log::Level::error, "e"), "2026-03-04T05:06:07.089012Z ERROR velmor_tunnel::device: e\n"},
      // "r#" is dropped from names, "log." fields are not written.
      {event(log::Level::info, "m", {{"log.target", "x"}, {"r#type", "t"}, {"peer", "127.0.0.1:5"}, {"v", "a\\b"}}),
       "2026-03-04T05:06:07.089012Z  INFO velmor_tunnel::device: m type=t peer=127.0.0.1:5 v=a\\b\n"},
      // Without a message the first field has no space before it.
      {event(log::Level::info, "", {{"sid", "s1"}, {"reason", "bye"}}),
       "2026-03-04T05:06:07.089012Z  INFO velmor_tunnel::device: sid=s1 reason=bye\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_line(c.e, false, at()), c.line);
}

// Timestamp, target, colon and equals sign are dimmed, field names are italic, and the level has
// its own colour; each part is followed by a reset.
TEST(LogFormat, ColouredLine) {
  const auto line = format_line(event(log::Level::info, "relay closed session", {{"sid", "s1"}, {"reason", "bye"}}),
                                true, at());
  EXPECT_EQ(line,
            "\x1b[2m2026-03-04T05:06:07.089012Z\x1b[0m \x1b[32m INFO\x1b[0m "
            "\x1b[2mvelmor_tunnel::device\x1b[0m\x1b[2m:\x1b[0m relay closed session "
            "\x1b[3msid\x1b[0m\x1b[2m=\x1b[0ms1 \x1b[3mreason\x1b[0m\x1b[2m=\x1b[0mbye\n");
  const std::pair<log::Level, const char*> colours[] = {{log::Level::trace, "\x1b[35mTRACE"},
                                                        {log::Level::debug, "\x1b[34mDEBUG"},
                                                        {log::Level::warn, "\x1b[33m WARN"},
                                                        {log::Level::error, "\x1b[31mERROR"}};
  for (const auto& [level, text] : colours) {
    EXPECT_NE(format_line(event(level, "m"), true, at()).find(std::string(text) + "\x1b[0m "), std::string::npos);
  }
}

// Messages and values carry texts from the relay: their control characters are escaped, the
// line's own colours are not.
TEST(LogFormat, OutsideTextEscaped) {
  struct Case {
    log::Event e;
    std::string line;
  };
  const Case cases[] = {
      {event(log::Level::warn, "x\x1b" "y"), "x\\x1by"},
      {event(log::Level::warn, "tab\there\r\nnext \x01 \xc2\x9b \xc2\xa0"), "tab\there\\x0d\\x0anext \\x01 \\u{9b} \xc2\xa0"},
      {event(log::Level::info, "relay closed session", {{"sid", "s1"}, {"reason", "bye \x1b[2J\x1b]0;owned\x07"}}),
       "relay closed session sid=s1 reason=bye \\x1b[2J\\x1b]0;owned\\x07"},
      {event(log::Level::info, "", {{"na\x1bme", "\x9b" "1m\n"}}), "na\\x1bme=\\x9b1m\\x0a"},
  };
  for (const auto& c : cases) {
    const auto line = format_line(c.e, false, at());
    // Only the text after the first ": ", which ends the target, is compared.
    EXPECT_EQ(line.substr(line.find(": ") + 2), c.line + "\n") << line;
  }

  // In coloured output, the escape sequence inside the message is escaped while the formatter's
  // own colour codes stay raw.
  const auto coloured = format_line(
      event(log::Level::info, "relay closed session \x1b[31m", {{"sid", "s1"}, {"reason", "bye \x1b[2J"}}), true, at());
  EXPECT_EQ(coloured,
            "\x1b[2m2026-03-04T05:06:07.089012Z\x1b[0m \x1b[32m INFO\x1b[0m "
            "\x1b[2mvelmor_tunnel::device\x1b[0m\x1b[2m:\x1b[0m relay closed session \\x1b[31m "
            "\x1b[3msid\x1b[0m\x1b[2m=\x1b[0ms1 \x1b[3mreason\x1b[0m\x1b[2m=\x1b[0mbye \\x1b[2J\n");
}

}  // namespace

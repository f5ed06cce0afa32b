/*
 * Renders one log event as a single line: time stamp, level padded to five characters, target and
 * colon, then the message and the fields separated by single spaces. append_styled wraps a part in
 * its ANSI style and a reset only when ansi is set, so the plain line is the same text without
 * escapes.
 */
#include "app/log/format.hpp"

#include <cstdio>
#include <ctime>

#include "app/text/escape_controls.hpp"

namespace velmor_tunnel::app {

namespace {

constexpr std::string_view RESET = "\x1b[0m";
constexpr std::string_view DIM = "\x1b[2m";
constexpr std::string_view ITALIC = "\x1b[3m";

std::string_view level_text(log::Level l) {
  switch (l) {
    case log::Level::trace: return "TRACE";
    case log::Level::debug: return "DEBUG";
    case log::Level::info: return " INFO";
    case log::Level::warn: return " WARN";
    case log::Level::error: return "ERROR";
  }
  return "ERROR";
}

std::string_view level_colour(log::Level l) {
  switch (l) {
    case log::Level::trace: return "\x1b[35m";
    case log::Level::debug: return "\x1b[34m";
    case log::Level::info: return "\x1b[32m";
    case log::Level::warn: return "\x1b[33m";
    case log::Level::error: return "\x1b[31m";
  }
  return "\x1b[31m";
}

void append_styled(std::string& out, bool ansi, std::string_view style, std::string_view text) {
  if (ansi) out += style;
  out += text;
  if (ansi) out += RESET;
}

}  // namespace

std::string format_timestamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto us = duration_cast<microseconds>(t.time_since_epoch()).count();
  // Floor division, so that a time before 1970 still has a fraction in 0..999999.
  auto secs = us / 1'000'000;
  auto frac = us % 1'000'000;
  // E.g. -1 µs truncates to secs 0 and frac -1, corrected here to secs -1 and frac 999999,
  // printing 1969-12-31T23:59:59.999999Z.
  if (frac < 0) {
    frac += 1'000'000;
    secs -= 1;
  }
  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (gmtime_r(&tt, &tm) == nullptr) return "<unknown time>";
  const long year = static_cast<long>(tm.tm_year) + 1900;
  // Only four-digit years are printed; any other year gives the placeholder.
  if (year < 0 || year > 9999) return "<unknown time>";
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04ld-%02d-%02dT%02d:%02d:%02d.%06ldZ", year, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long>(frac));
  return buf;
}

std::string format_line(const log::Event& event, bool ansi, std::chrono::system_clock::time_point now) {
  std::string out;
  out.reserve(96 + event.message.size());
  append_styled(out, ansi, DIM, format_timestamp(now));
  out += ' ';
  append_styled(out, ansi, level_colour(event.level), level_text(event.level));
  out += ' ';
  append_styled(out, ansi, DIM, escape_controls(event.target));
  append_styled(out, ansi, DIM, ":");
  out += ' ';

  bool first = true;
  // A space goes before every written item but the first; skipped "log." fields return before
  // calling this, so they leave no double space.
  auto separate = [&] {
    if (!first) out += ' ';
    first = false;
  };
  auto write_field = [&](std::string_view name, std::string_view value) {
    if (name.starts_with("log.")) return;  // source details of facade records
    // A raw-identifier prefix is dropped, so "r#type" prints as "type".
    if (name.starts_with("r#")) name.remove_prefix(2);
    separate();
    // Messages and values carry relay reasons, API texts and names: only the colours added
    // here may reach the terminal as control sequences.
    if (name == "message") {
      out += escape_controls(value);
      return;
    }
    append_styled(out, ansi, ITALIC, escape_controls(name));
    append_styled(out, ansi, DIM, "=");
    out += escape_controls(value);
  };
  // An empty message writes nothing, so the first field follows the colon directly.
  if (!event.message.empty()) write_field("message", event.message);
  for (const auto& f : event.fields) write_field(f.name, f.value);
  out += '\n';
  return out;
}

}  // namespace velmor_tunnel::app

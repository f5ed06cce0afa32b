/*
 * Parses the log-filter text into directives and decides per event whether its level and target
 * pass. parse keeps one directive per target, from_env falls back to the default on any failure,
 * and enabled picks the directive with the longest matching target prefix, else the one without
 * target.
 */
#include "app/log/filter.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "app/cli/numbers.hpp"
#include "app/text/utf8_text.hpp"

namespace velmor_tunnel::app {

namespace {

// Folds with tolower byte by byte, so only ASCII letters compare case-insensitively; the lengths
// must match first.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// A target is a module-path-like word; blanks and "=" cannot be part of one.
bool valid_target(std::string_view t) {
  return !t.empty() && std::none_of(t.begin(), t.end(), [](char c) {
    return c == '=' || std::isspace(static_cast<unsigned char>(c));
  });
}

// A piece without "=" is first tried as a level name, so "warn" sets the untargeted threshold and
// "relay" becomes target relay at trace; with "=", both sides must be valid, so "relay=" fails.
std::optional<LogFilter::Directive> parse_directive(std::string_view piece) {
  const auto eq = piece.find('=');
  if (eq == std::string_view::npos) {
    if (auto level = parse_level_filter(piece)) return LogFilter::Directive{std::nullopt, *level};
    if (!valid_target(piece)) return std::nullopt;
    return LogFilter::Directive{std::string(piece), LevelFilter::trace};
  }
  const auto target = piece.substr(0, eq);
  const auto level = parse_level_filter(piece.substr(eq + 1));
  if (!valid_target(target) || !level) return std::nullopt;
  return LogFilter::Directive{std::string(target), *level};
}

// The threshold that lets an event of this level through, at its quietest.
LevelFilter needed(log::Level level) {
  switch (level) {
    case log::Level::error: return LevelFilter::error;
    case log::Level::warn: return LevelFilter::warn;
    case log::Level::info: return LevelFilter::info;
    case log::Level::debug: return LevelFilter::debug;
    case log::Level::trace: return LevelFilter::trace;
  }
  return LevelFilter::trace;
}

}  // namespace

std::optional<LevelFilter> parse_level_filter(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, LevelFilter>, 6> names{{
      {"off", LevelFilter::off},
      {"error", LevelFilter::error},
      {"warn", LevelFilter::warn},
      {"info", LevelFilter::info},
      {"debug", LevelFilter::debug},
      {"trace", LevelFilter::trace},
  }};
  for (const auto& [n, level] : names) {
    if (iequals(name, n)) return level;
  }
  return std::nullopt;
}

std::optional<LogFilter> LogFilter::parse(std::string_view value) {
  LogFilter filter;
  while (true) {
    const auto comma = value.find(',');
    const auto piece = value.substr(0, comma);
    // Empty pieces, as in "a,,b" or a trailing comma, are skipped; an empty value gives no
    // directives, which enabled always rejects.
    if (!piece.empty()) {
      auto d = parse_directive(piece);
      if (!d) return std::nullopt;
      auto same = std::find_if(filter.directives_.begin(), filter.directives_.end(),
                               [&](const Directive& o) { return o.target == d->target; });
      // A repeated target replaces the earlier directive in place, keeping its position.
      if (same != filter.directives_.end()) *same = std::move(*d);
      else filter.directives_.push_back(std::move(*d));
    }
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return filter;
}

LogFilter LogFilter::from_env(const char* value) {
  if (value != nullptr && is_valid_utf8(value)) {
    if (auto f = parse(value)) return std::move(*f);
  }
  return *parse(DEFAULT_LOG_FILTER);
}

bool LogFilter::enabled(log::Level level, std::string_view target) const noexcept {
  const Directive* decides = nullptr;
  // E.g. with "warn,velmor=info,velmor_tunnel::client=debug" a debug event from
  // velmor_tunnel::client::relay passes through the longer prefix, while one from
  // velmor_tunnel::app gets info and fails; matching is a plain string prefix, so "ab" also covers
  // "abc".
  for (const auto& d : directives_) {
    if (!d.target) {
      if (decides == nullptr) decides = &d;
      continue;
    }
    if (!target.starts_with(*d.target)) continue;
    if (decides == nullptr || !decides->target || d.target->size() > decides->target->size()) decides = &d;
  }
  if (decides == nullptr || decides->level == LevelFilter::off) return false;
  // The enum runs from off to trace, so <= means the threshold is at least as verbose as the event
  // needs.
  return needed(level) <= decides->level;
}

std::optional<log::Level> LogFilter::max_level() const noexcept {
  LevelFilter most = LevelFilter::off;
  // Targets are ignored here, so the result is an upper bound for enabled, not an exact answer.
  for (const auto& d : directives_) most = std::max(most, d.level);
  switch (most) {
    case LevelFilter::off: return std::nullopt;
    case LevelFilter::error: return log::Level::error;
    case LevelFilter::warn: return log::Level::warn;
    case LevelFilter::info: return log::Level::info;
    case LevelFilter::debug: return log::Level::debug;
    case LevelFilter::trace: return log::Level::trace;
  }
  return std::nullopt;
}

}  // namespace velmor_tunnel::app

#pragma once
// The log filter: comma-separated directives, each a level, a target prefix, or target=level.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmor_tunnel/core/log.hpp"

namespace velmor_tunnel::app {

inline constexpr std::string_view DEFAULT_LOG_FILTER = "warn";

// A threshold, from the quietest to the most verbose.
enum class LevelFilter { off, error, warn, info, debug, trace };

std::optional<LevelFilter> parse_level_filter(std::string_view name);  // any letter case

class LogFilter {
 public:
  struct Directive {
    std::optional<std::string> target;  // a prefix of the event's target; none: every target
    LevelFilter level = LevelFilter::trace;
  };

  // The filter of a value; nothing when any non-empty piece is not a valid directive.
  static std::optional<LogFilter> parse(std::string_view value);
  // The filter of the log-filter variable: unset or not valid UTF-8 or invalid gives
  // DEFAULT_LOG_FILTER; the empty value gives a filter that lets nothing through.
  static LogFilter from_env(const char* value);

  bool enabled(log::Level level, std::string_view target) const noexcept;
  // The most verbose level that any directive lets through; nothing when none does.
  std::optional<log::Level> max_level() const noexcept;

  const std::vector<Directive>& directives() const noexcept { return directives_; }

 private:
  // At most one directive per target (and one without target): a later one replaces an
  // earlier one with the same target.
  std::vector<Directive> directives_;
};

}  // namespace velmor_tunnel::app

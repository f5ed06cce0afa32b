#pragma once
// The process-wide log subscriber: the filter, then the line format, then standard error.

#include <optional>

#include "app/log/filter.hpp"
#include "velmor_tunnel/core/log.hpp"

namespace velmor_tunnel::app {

class LogSubscriber final : public log::Sink {
 public:
  LogSubscriber(LogFilter filter, bool ansi);

  bool enabled(log::Level level, std::string_view target) const noexcept override;
  void write(const log::Event& event) override;

 private:
  LogFilter filter_;
  std::optional<log::Level> max_level_;  // cheap first test before the directives
  bool ansi_;
};

// Installs the subscriber as the process-wide sink; on failure writes "Unable to install
// global subscriber" with the cause and ends the process with status 101.
void install_log_subscriber(LogFilter filter, bool ansi);

}  // namespace velmor_tunnel::app

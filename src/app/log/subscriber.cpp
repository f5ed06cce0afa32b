/*
 * LogSubscriber is the process-wide log sink: enabled answers cheaply from the cached max level
 * before asking the filter, and write formats the line and writes it raw to standard error,
 * reporting a failed write once.
 */
#include "app/log/subscriber.hpp"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "app/log/format.hpp"
#include "app/log/stderr.hpp"

namespace velmor_tunnel::app {

LogSubscriber::LogSubscriber(LogFilter filter, bool ansi)
    : filter_(std::move(filter)), max_level_(filter_.max_level()), ansi_(ansi) {}

bool LogSubscriber::enabled(log::Level level, std::string_view target) const noexcept {
  if (!max_level_ || level < *max_level_) return false;
  return filter_.enabled(level, target);
}

void LogSubscriber::write(const log::Event& event) {
  const std::string line = format_line(event, ansi_, std::chrono::system_clock::now());
  if (!write_stderr_raw(line)) {
    // errno is saved at once, before building the message can change it.
    const int err = errno;
    // The line is lost; say so once and carry on.
    write_stderr(std::string("failed to write a log line to standard error: ") + std::strerror(err) + "\n");
  }
}

void install_log_subscriber(LogFilter filter, bool ansi) {
  if (!log::install(std::make_shared<LogSubscriber>(std::move(filter), ansi))) {
    write_stderr("Unable to install global subscriber: a process-wide log sink is already installed\n");
    std::_Exit(101);
  }
}

}  // namespace velmor_tunnel::app

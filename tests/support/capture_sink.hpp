#pragma once
// A log sink for tests: installed once per test program, it records every event (all levels,
// all targets) so a test can check messages and fields.

#include <mutex>
#include <string>
#include <vector>

#include "velmor_tunnel/core/log.hpp"

namespace velmor_tunnel::testing {

class CaptureSink final : public log::Sink {
 public:
  bool enabled(log::Level, std::string_view) const noexcept override { return true; }
  void write(const log::Event& e) override;

  std::vector<log::Event> events() const;
  // "LEVEL target: message name=value ..." for each event, for easy comparisons.
  std::vector<std::string> lines() const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::vector<log::Event> events_;
};

// The process's capture sink, installed on first use.
CaptureSink& capture_sink();

std::string to_line(const log::Event& e);

}  // namespace velmor_tunnel::testing

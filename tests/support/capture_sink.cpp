/*
 * Records log events in memory under a mutex for tests and renders them as single-line strings.
 * The first call to capture_sink installs one instance as the process's log sink.
 */
#include "support/capture_sink.hpp"

#include <memory>

namespace velmor_tunnel::testing {

void CaptureSink::write(const log::Event& e) {
  std::lock_guard lock(mu_);
  log::Event copy{e.level, {}, e.message, e.fields};
  // Targets are string literals of the emitting code; keep them as they are.
  copy.target = e.target;
  events_.push_back(std::move(copy));
}

std::vector<log::Event> CaptureSink::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<std::string> CaptureSink::lines() const {
  std::vector<std::string> out;
  // events() returns a copy taken under the lock, so the formatting below runs without holding it.
  for (const auto& e : events()) out.push_back(to_line(e));
  return out;
}

void CaptureSink::clear() {
  std::lock_guard lock(mu_);
  events_.clear();
}

std::string to_line(const log::Event& e) {
  static constexpr const char* names[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};
  // names is indexed by the level's integer value.
  std::string s = names[static_cast<int>(e.level)];
  s += ' ';
  s += e.target;
  s += ": ";
  s += e.message;
  for (const auto& f : e.fields) s += " " + f.name + "=" + f.value;
  return s;
}

CaptureSink& capture_sink() {
  // The static initializer runs once, even with concurrent first calls. It keeps only a raw
  // pointer, since ownership moves into log::install.
  static CaptureSink* sink = [] {
    auto s = std::make_shared<CaptureSink>();
    auto* raw = s.get();
    log::install(std::move(s));
    return raw;
  }();
  return *sink;
}

}  // namespace velmor_tunnel::testing

#include "velmor_tunnel/core/log.hpp"

#include <atomic>

namespace velmor_tunnel::log {

namespace {
// Kept alive for the rest of the process once installed; never replaced.
std::atomic<Sink*> g_sink{nullptr};
std::shared_ptr<Sink>* g_owner = nullptr;  // keeps the installed sink reachable
}  // namespace

bool install(std::shared_ptr<Sink> sink) {
  if (!sink) return false;
  Sink* expected = nullptr;
  Sink* raw = sink.get();
  if (!g_sink.compare_exchange_strong(expected, raw, std::memory_order_acq_rel)) return false;
  g_owner = new std::shared_ptr<Sink>(std::move(sink));  // lives as long as the process
  return true;
}

Sink* installed() noexcept { return g_sink.load(std::memory_order_acquire); }

bool enabled(Level level, std::string_view target) noexcept {
  Sink* s = installed();
  return s != nullptr && s->enabled(level, target);
}

void emit(Event event) {
  if (Sink* s = installed()) s->write(event);
}

}  // namespace velmor_tunnel::log

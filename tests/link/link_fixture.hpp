#pragma once
// Shared pieces of the relay-link tests.

#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "support/devplatform.hpp"
#include "support/run_async.hpp"
#include "velmor_tunnel/dial/connect.hpp"
#include "velmor_tunnel/mux/mux_handle.hpp"

namespace velmor_tunnel::testing {

using namespace std::chrono_literals;
using proto::msg::Role;

// Restores the production limits when a test that shortened them ends.
struct ShortLimits {
  explicit ShortLimits(dial::DialLimits d) { dial::set_dial_limits_for_tests(d); }
  ShortLimits(dial::DialLimits d, mux::yamux::Config c) {
    dial::set_dial_limits_for_tests(d);
    mux::set_mux_config_for_tests(c);
  }
  ~ShortLimits() {
    dial::set_dial_limits_for_tests(std::nullopt);
    mux::set_mux_config_for_tests(std::nullopt);
  }
};

inline nlohmann::json relay_state(const DevPlatform& relay) { return nlohmann::json::parse(relay.state()); }

// The relay's record of connection id (1-based, in the order they arrived).
inline nlohmann::json relay_connection(const DevPlatform& relay, int id) {
  auto state = relay_state(relay);
  for (auto& c : state["connections"]) {
    if (c["id"] == id) return c;
  }
  return {};
}

// Polls cond every 10 ms for up to limit; true once it holds.
template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = 20000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

}  // namespace velmor_tunnel::testing

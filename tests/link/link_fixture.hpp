#pragma once
// Shared pieces of the relay-link tests.

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "support/devplatform.hpp"
#include "support/run_async.hpp"
#include "velmor_tunnel/dial/connect.hpp"
#include "velmor_tunnel/dial/ws_connect.hpp"
#include "velmor_tunnel/mux/ws_byte_stream.hpp"
#include "velmor_tunnel/mux/mux_handle.hpp"

namespace velmor_tunnel::testing {

using namespace std::chrono_literals;
using proto::msg::Role;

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

// Sleeps without holding the thread: a relay connection runs on the test's one thread too.
inline boost::asio::awaitable<void> nap(std::chrono::milliseconds d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(boost::asio::use_awaitable);
}

// eventually() for a condition that the test's own thread must make true meanwhile.
template <class F>
boost::asio::awaitable<bool> eventually_async(F cond, std::chrono::milliseconds limit = 20000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) co_return true;
    co_await nap(10ms);
  }
  co_return cond();
}

// A WebSocket byte stream to a scripted server on 127.0.0.1:port, or an exception.
inline boost::asio::awaitable<std::unique_ptr<mux::WsByteStream>> local_ws_stream(std::uint16_t port) {
  auto url = dial::parse_relay_url("ws://127.0.0.1:" + std::to_string(port) + "/");
  auto conn = co_await dial::connect_websocket(*url, std::chrono::milliseconds(5000));
  if (!conn) throw std::runtime_error(conn.error().display());
  co_return std::make_unique<mux::WsByteStream>(std::move(*conn));
}

}  // namespace velmor_tunnel::testing

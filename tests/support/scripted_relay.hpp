#pragma once
// A relay written by hand on raw TCP (loopback), for the WebSocket cases no real relay plays:
// it answers the upgrade, waits for the Hello, answers it or not, then writes whatever raw bytes
// the test gives and keeps TCP open, recording what the client does next (its Close, its TCP
// close). It runs on a thread of its own, so that a test can drive a dial or a whole program.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmor_tunnel::testing {

struct ScriptedRelayOptions {
  bool after_upgrade = false;  // write `then` in the segment of the 101 answer, not after the Hello
  bool hello_ack = true;       // answer the Hello with an ok HelloAck first
  std::string then;            // raw bytes: frames the test scripts, good or bad
  bool end_after_close = false;  // close TCP as soon as the client's Close arrives
};

// One connection as the relay saw it.
struct ScriptedConnection {
  using Clock = std::chrono::steady_clock;
  Clock::time_point accepted;
  std::optional<Clock::time_point> sent;        // when `then` went out
  std::optional<Clock::time_point> close_seen;  // the client's Close frame
  std::optional<std::uint16_t> close_code;      // its code; none for an empty Close
  std::optional<Clock::time_point> ended;       // the client's end of TCP (FIN or reset)
  std::string binary;                           // the client's Binary payloads in a row
  std::string failure;                          // a rule the client broke (unmasked, frames after Close)
};

class ScriptedRelay {
 public:
  explicit ScriptedRelay(ScriptedRelayOptions options);
  ~ScriptedRelay();
  ScriptedRelay(const ScriptedRelay&) = delete;
  ScriptedRelay& operator=(const ScriptedRelay&) = delete;

  std::string url() const;  // ws://127.0.0.1:PORT/relay
  std::vector<ScriptedConnection> connections() const;
  // Waits until connection i (0-based) has ended TCP; false after limit.
  bool wait_ended(std::size_t i, std::chrono::milliseconds limit) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// One unmasked frame as a server sends it, in the shortest length form.
std::string server_frame(unsigned char first, const std::string& payload);

}  // namespace velmor_tunnel::testing

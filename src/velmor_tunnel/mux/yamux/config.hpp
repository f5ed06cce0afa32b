#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace velmor_tunnel::mux::yamux {

inline constexpr auto DEFAULT_KEEP_ALIVE_INTERVAL = std::chrono::milliseconds{30000};
inline constexpr auto DEFAULT_PING_ANSWER_LIMIT = std::chrono::milliseconds{30000};
inline constexpr auto DEFAULT_GO_AWAY_WAIT = std::chrono::milliseconds{10000};
inline constexpr std::size_t DEFAULT_ACCEPT_BACKLOG = 256;
inline constexpr std::size_t DEFAULT_MAX_STREAMS = 64;
inline constexpr std::uint32_t DEFAULT_STREAM_WINDOW = 262144;
inline constexpr std::size_t DEFAULT_COMMAND_QUEUE = 32;
inline constexpr std::size_t DEFAULT_WRITE_FLUSH_THRESHOLD = 8192;

// The settings of one session. The defaults are the relay connection's values; tests shorten
// the intervals.
struct Config {
  // Send a Ping (SYN, ids counted up from 1) every keep_alive_interval; the first one an
  // interval after the session starts.
  bool keep_alive = true;
  std::chrono::milliseconds keep_alive_interval = DEFAULT_KEEP_ALIVE_INTERVAL;
  // When a ping is due while an earlier one has waited longer than this for its answer, the
  // session ends with Error::keepalive_timeout.
  std::chrono::milliseconds ping_answer_limit = DEFAULT_PING_ANSWER_LIMIT;
  // After our GoAway, how long to wait for the peer's before the session counts as ended.
  std::chrono::milliseconds go_away_wait = DEFAULT_GO_AWAY_WAIT;
  // Inbound streams accepted but not yet taken by next_event(); beyond it a new one is reset.
  std::size_t accept_backlog = DEFAULT_ACCEPT_BACKLOG;
  // A stream the peer opens is reset while this many streams (both directions) are open; our
  // own opens are never limited by it.
  std::size_t max_streams = DEFAULT_MAX_STREAMS;
  // The receive window of every stream; a Data frame beyond it is a protocol error. Values
  // below the protocol's initial window (262144) count as 262144.
  std::uint32_t stream_window = DEFAULT_STREAM_WINDOW;
  // Room of the command channel (open stream, shutdown); senders wait while it is full.
  std::size_t command_queue = DEFAULT_COMMAND_QUEUE;
  // The writer hands its buffer to the byte stream once it holds this many bytes.
  std::size_t write_flush_threshold = DEFAULT_WRITE_FLUSH_THRESHOLD;
};

}  // namespace velmor_tunnel::mux::yamux

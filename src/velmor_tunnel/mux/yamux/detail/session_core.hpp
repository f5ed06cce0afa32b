#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>

#include "velmor_tunnel/core/byte_stream.hpp"
#include "velmor_tunnel/core/error.hpp"
#include "velmor_tunnel/mux/yamux/config.hpp"
#include "velmor_tunnel/core/detail/wait_list.hpp"
#include "velmor_tunnel/mux/yamux/detail/stream_core.hpp"
#include "velmor_tunnel/mux/yamux/error.hpp"
#include "velmor_tunnel/mux/yamux/frame.hpp"
#include "velmor_tunnel/mux/yamux/session.hpp"

namespace velmor_tunnel::mux::yamux::detail {

namespace asio = boost::asio;
using velmor_tunnel::detail::WaitList;

// The whole state of a session, touched only on the thread that runs its executor (closed is
// also read elsewhere).
class SessionCore : public std::enable_shared_from_this<SessionCore> {
 public:
  // on_end: see Session::create.
  SessionCore(asio::any_io_executor ex, std::unique_ptr<ByteStream> transport, Mode mode, Config config,
              std::function<void()> on_end = {});

  const asio::any_io_executor& executor() const noexcept { return ex; }
  void start();
  // The Session handle went away: end without reporting and stop every loop.
  void terminate();
  // No command can be delivered any more (ended, or its Session handle is gone).
  bool is_closed() const noexcept { return closed.load(); }
  void mark_closed() noexcept { closed = true; }

  asio::awaitable<SessionEvent> next_event();
  asio::awaitable<Result<Stream, MuxError>> open_stream();
  asio::awaitable<void> shutdown();

  // For its streams. Frames for the writer: control frames never wait; data frames wait for
  // has_room() (a frame never waits halfway: each write of the byte stream carries whole frames).
  void queue_frame(const Header& h, std::span<const std::byte> payload = {});
  bool has_room() const { return out.size() < config.write_flush_threshold; }
  // s's write waits for room; it goes on once the writer has taken the buffer.
  void wait_for_room(std::weak_ptr<StreamCore> s) { room_waiters.push_back(std::move(s)); }
  void remove_stream(StreamCore& s);
  // Runs the writer now, inside this call, when it waits for frames and some are queued.
  void write_now();
  bool ended() const { return state == State::ended; }

  // For tests: the streams counted as open.
  std::size_t open_streams() const noexcept { return streams.size(); }

 private:
  void wake_room_waiters();
  void wake_writer_later();
  asio::awaitable<void> reader();
  asio::awaitable<void> writer();
  // Flushes the byte stream; false (and the session failed) when that fails.
  asio::awaitable<bool> flush_transport();
  asio::awaitable<void> keep_alive();

  asio::awaitable<bool> fill(std::size_t n, bool at_boundary);
  asio::awaitable<bool> read_payload(StreamCore* s, std::uint32_t len);
  void grow_read_buffer();
  asio::awaitable<bool> dispatch(const Header& h);
  asio::awaitable<bool> stream_frame(const Header& h);
  void on_ping(const Header& h);
  void on_go_away();
  bool protocol_failure(Error e);
  void progress_later(std::shared_ptr<StreamCore> s);
  void wake_due();
  // Whether the writer still sends what is queued (our GoAway) once the session has ended.
  enum class Drain { queued, none };
  // Ends the session (the first end wins): fails every stream, wakes every waiter, stops the
  // reader; error is the session's, nullopt for a clean end.
  void finish(std::optional<MuxError> error, Drain drain = Drain::queued);
  std::vector<std::shared_ptr<StreamCore>> cut_off_streams(const std::string& cause);
  void stop_loops();
  void fail_transport(const IoError& e);
  asio::awaitable<bool> await_driven();
  asio::awaitable<bool> command_slot();
  asio::awaitable<SessionEvent> end_event();
  std::shared_ptr<StreamCore> make_stream(std::uint32_t id);
  void loop_done();

  enum class State { running, closing, ended };

  asio::any_io_executor ex;
  std::unique_ptr<ByteStream> transport;
  const Mode mode;
  const Config config;
  State state = State::running;
  std::optional<MuxError> error;  // the session's error, once ended with one
  bool outcome_reported = false;
  bool remote_go_away = false;
  std::atomic<bool> closed{false};
  std::function<void()> on_end;

  std::unordered_map<std::uint32_t, std::shared_ptr<StreamCore>> streams;
  std::deque<std::shared_ptr<StreamCore>> backlog;
  std::uint64_t next_id;

  // The gate: the session works only while a next_event() call is pending.
  int drivers = 0;
  WaitList gate;
  WaitList events;  // a stream entered the backlog, or the session ended
  std::size_t pending_commands = 0;
  WaitList command_room;

  // Reader.
  std::vector<std::shared_ptr<StreamCore>> due;  // streams to wake before the reader waits
  std::unique_ptr<std::byte[]> rbuf;
  std::size_t rcap = 0;
  std::size_t rpos = 0;
  std::size_t rend = 0;

  // Writer: frames collect in `out` while `sending` is being written.
  std::vector<std::byte> out;
  std::vector<std::byte> sending;
  std::size_t unflushed = 0;  // handed to the byte stream since its last flush
  std::size_t control_bytes = 0;  // control frames in `out` (bounded; see reader())
  WaitList out_ready;
  WaitList out_room;  // the reader waits here while too many control frames are queued
  std::vector<std::weak_ptr<StreamCore>> room_waiters;  // writes waiting for has_room()
  bool writer_running = false;
  bool writer_kick_pending = false;  // wake_writer_later() has its wake-up queued
  bool drain_on_end = true;
  WaitList writer_done;

  asio::steady_timer keep_alive_timer;
  std::uint32_t ping_id = 0;
  std::optional<std::chrono::steady_clock::time_point> ping_sent;
  asio::steady_timer go_away_timer;

  int loops = 0;
  asio::cancellation_signal reader_stop;
  asio::cancellation_signal writer_stop;
};

}  // namespace velmor_tunnel::mux::yamux::detail

#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>


#include "velmor_tunnel/core/io_error.hpp"
#include "velmor_tunnel/core/detail/wait_list.hpp"
#include "velmor_tunnel/mux/yamux/detail/recv_buffer.hpp"
#include "velmor_tunnel/mux/yamux/frame.hpp"

namespace velmor_tunnel::mux::yamux::detail {

class SessionCore;

// Where a stream is in its life: FIN sent (local_closed), FIN received (remote_closed), both
// (closed), or an RST from either side (reset).
enum class StreamState { open, local_closed, remote_closed, closed, reset };

// The state of one stream, touched only on its session's thread. It refers to its session
// weakly, so a stream handle that outlives the session keeps nothing of it alive.
//
// A read that finds data and a write that finds window and room complete at once, in the
// caller's frame; only an operation that cannot finish waits, and progress() resumes it to try
// again whenever the stream's state changes.
struct StreamCore : std::enable_shared_from_this<StreamCore> {
  StreamCore(std::weak_ptr<SessionCore> session, std::uint32_t id, std::uint32_t window)
      : session(std::move(session)), id(id), recv_window(window), window(window) {}

  // Buffered data, the end or a failure; nullopt when the read has to wait.
  std::optional<IoResult<std::size_t>> try_read(std::span<std::byte> buf);
  // What the peer's window and the session's buffer take now; nullopt when the write has to wait.
  std::optional<IoResult<std::size_t>> try_write(std::span<const std::byte> data);
  IoResult<void> close();
  // reset(): the application's RST; handle_dropped(): the handle went away.
  void reset_local();
  void handle_dropped();
  // A dropped stream throws away what arrives, and the peer gets the window back for it.
  void discard_unread();
  // The state changed: a waiting read or write tries again, inside this call; callers are done
  // with the session's tables by then.
  void progress();
  // The state after our FIN or the peer's; true when both sides have now sent theirs.
  bool fin_went_out();
  bool fin_came_in();
  bool remote_closed() const noexcept { return state == StreamState::remote_closed || state == StreamState::closed; }
  // What a reset stream or one cut off by its session's end reports.
  IoError failure() const;

  std::weak_ptr<SessionCore> session;
  const std::uint32_t id;
  RecvBuffer recv;
  std::uint32_t recv_window;                          // bytes the peer may still send
  std::uint32_t window;                               // our receive window size
  std::uint32_t consumed = 0;                         // read since the last window update
  std::uint64_t send_window = INITIAL_STREAM_WINDOW;  // bytes we may still send
  StreamState state = StreamState::open;
  bool fin_sent = false;       // our FIN went out; stays true after a later RST, so that closing
                               // again still succeeds
  bool session_ended = false;  // the session is gone: operations fail
  std::string end_cause;       // why it went, when it ended with an error
  bool in_table = true;        // still counted as open by the session
  bool dropped = false;        // the handle went away after our FIN; the peer's end is awaited
  bool waiting_room = false;   // a write waits for room in the session's buffer
  bool progress_due = false;   // the reader wakes it before it waits
  bool reading = false;        // a read is in flight (one at a time)
  bool writing = false;
  velmor_tunnel::detail::WaitList readable;
  velmor_tunnel::detail::WaitList writable;

 private:
  void consumed_bytes(std::size_t n);
};

}  // namespace velmor_tunnel::mux::yamux::detail

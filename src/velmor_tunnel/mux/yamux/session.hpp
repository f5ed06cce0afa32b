#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "velmor_tunnel/core/byte_stream.hpp"
#include "velmor_tunnel/core/error.hpp"
#include "velmor_tunnel/mux/yamux/config.hpp"
#include "velmor_tunnel/mux/yamux/stream.hpp"

namespace velmor_tunnel::mux::yamux {

enum class Mode { client, server };  // client: odd stream ids; server: even ones

namespace detail {
class SessionCore;
}

// What next_event() reports.
struct SessionEvent {
  enum class Kind { inbound, error, end };
  Kind kind;
  std::optional<Stream> stream;  // kind inbound
  MuxError error;                // kind error
};

// A cloneable handle that sends commands to the session through its command channel (room
// Config::command_queue; senders wait while it is full). Commands are served while a
// next_event() call is pending (see Session), so the task that drives the session must not
// itself wait for one; on an ended session they are answered at once.
class Control {
 public:
  explicit Control(std::shared_ptr<detail::SessionCore> core);
  // A new outbound stream, or session_shutdown / remote_go_away / streams_exhausted.
  boost::asio::awaitable<Result<Stream, MuxError>> open_stream() const;
  // Discards queued frames, queues GoAway (normal), arms the GoAway wait and then completes;
  // on an ended session it completes at once. Served at once, also while nobody asks for
  // events: the GoAway then goes out and the session ends by the wait or the peer's answer.
  boost::asio::awaitable<void> shutdown() const;
  // True once the session is gone and no command can be delivered.
  bool is_closed() const noexcept;

 private:
  std::shared_ptr<detail::SessionCore> core_;
};

// A yamux session over a byte stream, client or server role. The session, its Control and its
// streams are used only on the thread that runs the executor it is given; nothing is locked.
// The session makes progress (reads and writes frames, answers pings, sends keep-alives,
// serves commands) only while a next_event() call is pending, so a consumer that stops asking
// holds the whole connection still. Destroying the Session ends it: the byte stream is
// released and every stream's pending and later operations fail.
class Session {
 public:
  // ex: where the session's loops run; the transport's operations are started from there.
  // on_end: called as the session ends, also while nobody asks for events (a driver waiting
  // for something else learns of the end through it).
  static std::unique_ptr<Session> create(boost::asio::any_io_executor ex,
                                         std::unique_ptr<ByteStream> transport, Mode mode,
                                         Config config = {}, std::function<void()> on_end = {});
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  Control control() const;
  // The next stream the peer opened, the session's error, or its clean end. After error or end
  // every further call reports end.
  boost::asio::awaitable<SessionEvent> next_event();

  explicit Session(std::shared_ptr<detail::SessionCore> core);

 private:
  std::shared_ptr<detail::SessionCore> core_;
};

}  // namespace velmor_tunnel::mux::yamux

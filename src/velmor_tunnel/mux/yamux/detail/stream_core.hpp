#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "velmor_tunnel/io_error.hpp"
#include "velmor_tunnel/mux/yamux/detail/notifier.hpp"
#include "velmor_tunnel/mux/yamux/detail/recv_buffer.hpp"
#include "velmor_tunnel/mux/yamux/frame.hpp"

namespace velmor_tunnel::mux::yamux::detail {

struct SessionCore;

// The state of one stream. Touched only on the session's strand. It refers to its session
// weakly, so a stream handle that outlives the session keeps nothing of it alive.
struct StreamCore {
  StreamCore(const asio::any_io_executor& strand, std::weak_ptr<SessionCore> session,
             std::uint32_t id, std::uint32_t window)
      : strand(strand), session(std::move(session)), id(id), changed(strand), recv_window(window),
        window(window) {}

  asio::awaitable<IoResult<std::size_t>> read(std::span<std::byte> buf);
  asio::awaitable<IoResult<std::size_t>> write(std::span<const std::byte> data);
  asio::awaitable<IoResult<void>> close_write();
  // reset(): the application's RST; handle_dropped(): the handle went away.
  void reset_local();
  void handle_dropped();

  // The application consumed n bytes: give the peer its window back once half is used.
  void consumed_bytes(std::size_t n);
  IoError failure() const;
  // Wakes the pending read and write so that they re-check the state.
  void wake() { changed.notify_all(); }

  asio::any_io_executor strand;
  std::weak_ptr<SessionCore> session;
  const std::uint32_t id;
  Notifier changed;
  RecvBuffer recv;
  std::uint32_t recv_window;                         // bytes the peer may still send
  std::uint32_t window;                              // our receive window size
  std::uint32_t consumed = 0;                        // read since the last window update
  std::uint64_t send_window = initial_stream_window; // bytes we may still send
  bool local_fin = false;
  bool remote_fin = false;
  bool reset = false;          // by either side
  bool session_ended = false;  // the session is gone: operations fail
  bool in_table = true;        // still counted as open by the session
};

}  // namespace velmor_tunnel::mux::yamux::detail

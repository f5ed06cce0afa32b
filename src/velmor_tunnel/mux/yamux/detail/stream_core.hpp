#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "velmor_tunnel/io_error.hpp"
#include "velmor_tunnel/mux/yamux/detail/parked.hpp"
#include "velmor_tunnel/mux/yamux/detail/recv_buffer.hpp"
#include "velmor_tunnel/mux/yamux/frame.hpp"

namespace velmor_tunnel::mux::yamux::detail {

struct SessionCore;

// The cancellation of one read or write, on its way from the caller's thread to the strand.
// Both fields are touched on the strand only.
struct OpCancel {
  std::uint64_t key = 0;   // the parked operation, 0 while it is not parked
  bool cancelled = false;  // the caller cancelled it
};

// The state of one stream. Touched only on the session's strand. It refers to its session
// weakly, so a stream handle that outlives the session keeps nothing of it alive.
//
// A read or write enters the strand with dispatch (running at once when the strand is free)
// and completes through defer, so a transfer does not wake another thread per operation. An
// operation that cannot finish yet is parked and retried by progress() whenever the stream's
// state changes.
//
// Cancellation: the caller's cancellation slot belongs to the caller's thread, so it is hooked
// up in the initiation, before the operation enters the strand (a cancellation emitted while
// the operation is on its way would otherwise be lost, and the slot touched from two threads);
// the handler only posts the cancellation to the strand. The completion handed to the strand
// carries no slot.
struct StreamCore : std::enable_shared_from_this<StreamCore> {
  using ReadSig = void(IoResult<std::size_t>);
  using WriteSig = void(IoResult<std::size_t>);
  using CloseSig = void(IoResult<void>);

  StreamCore(const asio::any_io_executor& strand, std::weak_ptr<SessionCore> session,
             std::uint32_t id, std::uint32_t window)
      : strand(strand), parked(parked_of(strand)), session(std::move(session)), id(id),
        recv_window(window), window(window) {}

  // Hooks the caller's slot up to the operation about to start; null when nothing can cancel it.
  static std::shared_ptr<OpCancel> watch_cancel(const std::shared_ptr<StreamCore>& self,
                                                asio::cancellation_slot slot);
  static void start_read(std::shared_ptr<StreamCore> self, std::span<std::byte> buf,
                         Completion<ReadSig> c, std::shared_ptr<OpCancel> oc);
  static void start_write(std::shared_ptr<StreamCore> self, std::span<const std::byte> data,
                          Completion<WriteSig> c, std::shared_ptr<OpCancel> oc);
  static void start_close(std::shared_ptr<StreamCore> self, Completion<CloseSig> c);

  // reset(): the application's RST; handle_dropped(): the handle went away.
  void reset_local();
  void handle_dropped();
  // A dropped stream throws away what arrives, and the peer gets the window back for it.
  void discard_unread();
  // The state changed: finish what the parked read and write can finish now.
  void progress();

  asio::any_io_executor strand;
  Parked& parked;
  std::weak_ptr<SessionCore> session;
  const std::uint32_t id;
  RecvBuffer recv;
  std::uint32_t recv_window;                          // bytes the peer may still send
  std::uint32_t window;                               // our receive window size
  std::uint32_t consumed = 0;                         // read since the last window update
  std::uint64_t send_window = initial_stream_window;  // bytes we may still send
  bool local_fin = false;
  bool remote_fin = false;
  bool reset = false;          // by either side
  bool session_ended = false;  // the session is gone: operations fail
  std::string end_cause;       // why it went, when it ended with an error
  bool in_table = true;        // still counted as open by the session
  bool dropped = false;        // the handle went away after our FIN; the peer's end is awaited
  bool waiting_room = false;   // a parked write waits for room in the session's buffer

 private:
  std::optional<IoResult<std::size_t>> try_read(std::span<std::byte> buf);
  std::optional<IoResult<std::size_t>> try_write(std::span<const std::byte> data);
  IoResult<void> do_close();
  void consumed_bytes(std::size_t n);
  IoError failure() const;
  void cancel(OpCancel& oc);

  std::span<std::byte> read_buf_;
  std::uint64_t read_key_ = 0;  // the parked read, 0 for none
  std::span<const std::byte> write_data_;
  std::uint64_t write_key_ = 0;
};

}  // namespace velmor_tunnel::mux::yamux::detail

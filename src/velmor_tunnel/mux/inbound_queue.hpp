#pragma once
// The inbound-stream queue shared by mux_driver (the sending end) and InboundReceiver.

#include <deque>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "velmor_tunnel/core/detail/wait_list.hpp"
#include "velmor_tunnel/mux/inbound.hpp"

namespace velmor_tunnel::mux::detail {

// A bounded FIFO of streams, used on the relay connection's thread. The Asio channels drop
// buffered items when closed, but the receiver must still get every stream queued before the
// sender left, so this is our own. Waiters are only woken; items stay in the deque until taken,
// so a cancelled receive or send loses nothing.
struct InboundQueue {
  std::deque<MuxStream> items;
  velmor_tunnel::detail::WaitList receivers;  // woken when an item arrives or the sender leaves
  velmor_tunnel::detail::WaitList senders;    // woken when room frees up or the receiver leaves
  bool sender_gone = false;
  bool receiver_gone = false;
  bool session_ended = false;

  enum class Sent { queued, receiver_gone, session_ended };
  // Queues s, waiting for room while the queue is full. Drops s once the receiver is gone,
  // before or during the wait, or when the session ends during the wait.
  boost::asio::awaitable<Sent> send(MuxStream s);
  // The session has ended (say by a close that got through while the queue was full): a send
  // waiting for room gives up, its stream is dead.
  void end_of_session();
  // The sending end leaves: the receiver reports the end once it has taken what is queued.
  void close_sender();
  void close_receiver();

  std::optional<MuxStream> try_take();
  // Waits on one of the lists until woken; throws system_error(operation_aborted) if the
  // awaiting operation is cancelled.
  static boost::asio::awaitable<void> wait(velmor_tunnel::detail::WaitList& list);
};

}  // namespace velmor_tunnel::mux::detail

#pragma once
// The inbound-stream queue shared by mux_driver (the sending end) and InboundReceiver.

#include <cstdint>
#include <deque>
#include <list>
#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "velmor_tunnel/detail/parked.hpp"
#include "velmor_tunnel/mux/inbound.hpp"

namespace velmor_tunnel::mux::detail {

// A bounded FIFO of streams. The Asio channels drop buffered items when closed, but the
// receiver must still get every stream queued before the sender left, so this is our own.
// Waiters are only woken; items stay in the deque until taken, so a cancelled receive or send
// loses nothing. Their handlers are parked in their execution context, so that a context shut
// down during a wait destroys them.
struct InboundQueue {
  struct Waiter {
    std::uint64_t id;
    velmor_tunnel::detail::ParkedRef parked;
  };

  std::mutex mu;
  std::deque<MuxStream> items;
  std::list<Waiter> receivers;  // woken when an item arrives or the sender leaves
  std::list<Waiter> senders;    // woken when room frees up or the receiver leaves
  bool sender_gone = false;
  bool receiver_gone = false;
  bool session_ended = false;
  std::uint64_t next_waiter = 0;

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
  boost::asio::awaitable<void> wait(std::list<Waiter> InboundQueue::*list);
  static void wake_all(std::list<Waiter>& list);
};

}  // namespace velmor_tunnel::mux::detail

/*
 * Implements the bounded inbound-stream queue and its receiving end. send() and receive() are
 * mirror loops: each first takes the fast path (queue when there is room, take when an item is
 * there), and otherwise waits on the other side's list and then checks the state again. Waiting
 * only wakes the caller, so a cancelled wait leaves every item in place. Closing either end sets
 * its flag and wakes the list the other end waits on.
 */
#include "velmor_tunnel/mux/inbound.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "velmor_tunnel/mux/inbound_queue.hpp"

namespace asio = boost::asio;

namespace velmor_tunnel::mux {
namespace detail {

asio::awaitable<void> InboundQueue::wait(velmor_tunnel::detail::WaitList& list) {
  bool woken = co_await list.wait();
  // A false result means the wait was cancelled; throwing ends the caller's loop with nothing
  // taken or lost.
  if (!woken) throw boost::system::system_error(asio::error::operation_aborted);
}

asio::awaitable<InboundQueue::Sent> InboundQueue::send(MuxStream s) {
  for (;;) {
    if (receiver_gone) co_return Sent::receiver_gone;
    // Room is checked before session_ended, so after the session ends a send still queues while
    // the queue has room.
    if (items.size() < INBOUND_QUEUE_LEN) {
      items.push_back(std::move(s));
      receivers.wake_all();
      co_return Sent::queued;
    }
    if (session_ended) co_return Sent::session_ended;
    co_await wait(senders);
  }
}

void InboundQueue::end_of_session() {
  session_ended = true;
  senders.wake_all();
}

void InboundQueue::close_sender() {
  sender_gone = true;
  receivers.wake_all();
}

void InboundQueue::close_receiver() {
  receiver_gone = true;
  // Queued streams are moved out and destroyed here, so none outlives the receiver.
  std::deque<MuxStream> dropped;
  dropped.swap(items);
  senders.wake_all();
}

std::optional<MuxStream> InboundQueue::try_take() {
  if (items.empty()) return std::nullopt;
  std::optional<MuxStream> s(std::move(items.front()));
  items.pop_front();
  senders.wake_all();
  return s;
}

}  // namespace detail

InboundReceiver::InboundReceiver(std::shared_ptr<detail::InboundQueue> q) : q_(std::move(q)) {}
InboundReceiver::InboundReceiver(InboundReceiver&&) noexcept = default;

InboundReceiver& InboundReceiver::operator=(InboundReceiver&& other) noexcept {
  if (this != &other) {
    // The queue this receiver held is closed before it takes the other's, as destruction would.
    if (q_) q_->close_receiver();
    q_ = std::move(other.q_);
  }
  return *this;
}

InboundReceiver::~InboundReceiver() {
  if (q_) q_->close_receiver();
}

asio::awaitable<std::optional<MuxStream>> InboundReceiver::receive() {
  // The local copy keeps the queue alive across suspensions even if this receiver is moved or
  // destroyed meanwhile.
  auto q = q_;
  for (;;) {
    if (auto s = q->try_take()) co_return s;
    if (q->sender_gone) co_return std::nullopt;
    co_await detail::InboundQueue::wait(q->receivers);
  }
}

std::optional<MuxStream> InboundReceiver::try_receive() { return q_->try_take(); }

bool InboundReceiver::is_ended() const { return q_->sender_gone && q_->items.empty(); }

}  // namespace velmor_tunnel::mux

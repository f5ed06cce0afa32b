#include "velmor_tunnel/mux/inbound.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "velmor_tunnel/mux/inbound_queue.hpp"

namespace asio = boost::asio;

namespace velmor_tunnel::mux {
namespace detail {

namespace {

using WaitSig = void(boost::system::error_code);

}  // namespace

void InboundQueue::wake_all(std::list<Waiter>& list) {
  for (auto& w : list) {
    velmor_tunnel::detail::post_completion(w.parked.take<WaitSig>(), boost::system::error_code{});
  }
  list.clear();
}

asio::awaitable<void> InboundQueue::wait(std::list<Waiter> InboundQueue::*list) {
  auto token = asio::as_tuple(asio::use_awaitable);
  auto [ec] = co_await asio::async_initiate<decltype(token), WaitSig>(
      [this, list](auto handler) {
        asio::any_io_executor ex = asio::get_associated_executor(handler);
        auto c = velmor_tunnel::detail::Completion<WaitSig>::make(std::move(handler), ex);
        auto slot = asio::get_associated_cancellation_slot(c.handler);
        std::lock_guard lock(mu);
        // Re-check under the lock: a wake-up may have come between the caller's check and here.
        bool ready = (list == &InboundQueue::receivers)
                         ? (!items.empty() || sender_gone)
                         : (items.size() < INBOUND_QUEUE_LEN || receiver_gone || session_ended);
        if (ready) {
          velmor_tunnel::detail::post_completion(std::move(c), boost::system::error_code{});
          return;
        }
        std::uint64_t id = next_waiter++;
        (this->*list).push_back(Waiter{id, velmor_tunnel::detail::ParkedRef::park(std::move(c))});
        if (slot.is_connected()) {
          slot.assign([this, list, id](asio::cancellation_type) {
            std::unique_lock lock(mu);
            auto& l = this->*list;
            // A waiter already woken is no longer in the list.
            auto it = std::find_if(l.begin(), l.end(), [id](const Waiter& w) { return w.id == id; });
            if (it == l.end()) return;
            Waiter w = std::move(*it);
            l.erase(it);
            lock.unlock();
            velmor_tunnel::detail::post_completion(
                w.parked.take<WaitSig>(), boost::system::error_code(asio::error::operation_aborted));
          });
        }
      },
      token);
  if (ec) throw boost::system::system_error(ec);
}

asio::awaitable<InboundQueue::Sent> InboundQueue::send(MuxStream s) {
  for (;;) {
    {
      std::unique_lock lock(mu);
      if (receiver_gone) co_return Sent::receiver_gone;  // s is dropped outside the lock
      if (items.size() < INBOUND_QUEUE_LEN) {
        items.push_back(std::move(s));
        wake_all(receivers);
        co_return Sent::queued;
      }
      if (session_ended) co_return Sent::session_ended;
    }
    co_await wait(&InboundQueue::senders);
  }
}

void InboundQueue::end_of_session() {
  std::lock_guard lock(mu);
  session_ended = true;
  wake_all(senders);
}

void InboundQueue::close_sender() {
  std::lock_guard lock(mu);
  sender_gone = true;
  wake_all(receivers);
}

void InboundQueue::close_receiver() {
  std::deque<MuxStream> dropped;
  {
    std::lock_guard lock(mu);
    receiver_gone = true;
    dropped.swap(items);
    wake_all(senders);
  }
}

std::optional<MuxStream> InboundQueue::try_take() {
  std::lock_guard lock(mu);
  if (items.empty()) return std::nullopt;
  std::optional<MuxStream> s(std::move(items.front()));
  items.pop_front();
  wake_all(senders);
  return s;
}

}  // namespace detail

InboundReceiver::InboundReceiver(std::shared_ptr<detail::InboundQueue> q) : q_(std::move(q)) {}
InboundReceiver::InboundReceiver(InboundReceiver&&) noexcept = default;

InboundReceiver& InboundReceiver::operator=(InboundReceiver&& other) noexcept {
  if (this != &other) {
    if (q_) q_->close_receiver();
    q_ = std::move(other.q_);
  }
  return *this;
}

InboundReceiver::~InboundReceiver() {
  if (q_) q_->close_receiver();
}

asio::awaitable<std::optional<MuxStream>> InboundReceiver::receive() {
  auto q = q_;
  for (;;) {
    if (auto s = q->try_take()) co_return s;
    {
      std::lock_guard lock(q->mu);
      if (q->items.empty() && q->sender_gone) co_return std::nullopt;
    }
    co_await q->wait(&detail::InboundQueue::receivers);
  }
}

std::optional<MuxStream> InboundReceiver::try_receive() { return q_->try_take(); }

bool InboundReceiver::is_ended() const {
  std::lock_guard lock(q_->mu);
  return q_->sender_gone && q_->items.empty();
}

}  // namespace velmor_tunnel::mux

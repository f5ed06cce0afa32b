#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <span>

namespace velmor_tunnel::mux::yamux::detail {

// A stream's received, unread bytes. Grows only as data arrives (at most the receive window).
// The frame reader may fill the room after the data directly from the byte stream while the
// application consumes from the front; `filling` keeps the positions still meanwhile.
class RecvBuffer {
 public:
  std::size_t size() const noexcept { return tail_ - head_; }
  bool empty() const noexcept { return head_ == tail_; }

  std::size_t take(std::span<std::byte> out) noexcept {
    std::size_t n = std::min(out.size(), size());
    std::memcpy(out.data(), data_.get() + head_, n);
    head_ += n;
    if (head_ == tail_ && !filling) head_ = tail_ = 0;
    return n;
  }

  // Room for n more bytes after the data; valid until the next prepare().
  std::span<std::byte> prepare(std::size_t n) {
    if (cap_ - tail_ < n) {
      if (head_ > 0) {
        std::memmove(data_.get(), data_.get() + head_, size());
        tail_ -= head_;
        head_ = 0;
      }
      if (cap_ - tail_ < n) {
        std::size_t cap = std::max(tail_ + n, cap_ * 2);
        auto bigger = std::make_unique_for_overwrite<std::byte[]>(cap);
        if (tail_ > 0) std::memcpy(bigger.get(), data_.get(), tail_);
        data_ = std::move(bigger);
        cap_ = cap;
      }
    }
    return {data_.get() + tail_, n};
  }
  void commit(std::size_t n) noexcept { tail_ += n; }

  void append(const std::byte* p, std::size_t n) {
    if (n == 0) return;
    std::memcpy(prepare(n).data(), p, n);
    commit(n);
  }

  bool filling = false;

 private:
  std::unique_ptr<std::byte[]> data_;
  std::size_t cap_ = 0;
  std::size_t head_ = 0;
  std::size_t tail_ = 0;
};

}  // namespace velmor_tunnel::mux::yamux::detail

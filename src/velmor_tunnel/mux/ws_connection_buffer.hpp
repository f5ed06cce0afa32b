#pragma once
// The read buffer under a relay WebSocket. Beast reads a frame header into its own small buffer
// and then the payload straight from the socket: two receive calls per message. Below it, one
// receive takes everything queued in the socket, and a message found whole in this buffer is read
// by Beast's synchronous path without a single system call or queued handler. Beast's
// buffered_read_stream will not do: it hands Beast any bytes it holds, and Beast may then keep
// the start of the next frame where this layer cannot see it; so this layer tracks the frame
// boundaries itself and never hands Beast a byte past the end of the frame Beast is reading.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "velmor_tunnel/mux/detail/layer_teardown.hpp"

namespace velmor_tunnel::mux {

// Where a stream of WebSocket frames stands, for the bytes handed on so far: first the HTTP
// answer to the upgrade (up to its blank line), then frame after frame.
class FrameBoundaries {
 public:
  // How many of the next `avail` bytes at `p` belong to the current HTTP head or frame.
  std::size_t limit(const unsigned char* p, std::size_t avail) const {
    if (avail == 0) return 0;
    if (in_http_) {
      unsigned m = http_match_;
      for (std::size_t i = 0; i < avail; ++i) {
        m = next_match(m, p[i]);
        if (m == 4) return i + 1;
      }
      return avail;
    }
    if (head_done_) return static_cast<std::size_t>(std::min<std::uint64_t>(avail, payload_left_));
    // The header's length shows in its second byte; with all of it at hand, so is the frame's end.
    unsigned char h[max_header];
    std::size_t have = std::min<std::size_t>(head_have_ + avail, max_header);
    std::memcpy(h, head_, head_have_);
    std::memcpy(h + head_have_, p, have - head_have_);
    auto len = header_length(h, have);
    if (len == 0 || have < len) return avail;  // all of it is header
    std::uint64_t frame_left = (len - head_have_) + payload_length(h);
    return static_cast<std::size_t>(std::min<std::uint64_t>(avail, frame_left));
  }

  // Records that n bytes at p were handed on; n never exceeds limit(p, ...).
  void advance(const unsigned char* p, std::size_t n) {
    while (n > 0) {
      if (in_http_) {
        http_match_ = next_match(http_match_, *p++);
        --n;
        if (http_match_ == 4) in_http_ = false;
        continue;
      }
      if (!head_done_) {
        head_[head_have_++] = *p++;
        --n;
        auto len = header_length(head_, head_have_);
        if (len != 0 && head_have_ == len) {
          head_done_ = true;
          payload_left_ = payload_length(head_);
          if (payload_left_ == 0) reset_frame();
        }
        continue;
      }
      auto k = static_cast<std::size_t>(std::min<std::uint64_t>(n, payload_left_));
      p += k;
      n -= k;
      payload_left_ -= k;
      if (payload_left_ == 0) reset_frame();
    }
  }

  // Between frames: nothing of a frame has been handed on yet.
  bool at_frame_start() const { return !in_http_ && head_have_ == 0; }

  // The HTTP head went by another way (a server reads the upgrade request itself): frames
  // come from the first byte.
  void skip_http() { in_http_ = false; }

  // For the bytes at a frame start: 0 while the header is incomplete, else its length.
  static std::size_t header_length(const unsigned char* h, std::size_t have) {
    if (have < 2) return 0;
    std::size_t len = 2 + ((h[1] & 0x80) ? 4 : 0);
    switch (h[1] & 0x7f) {
      case 126: len += 2; break;
      case 127: len += 8; break;
      default: break;
    }
    return len;
  }

  static std::uint64_t payload_length(const unsigned char* h) {
    std::uint64_t len = h[1] & 0x7f;
    if (len == 126) return std::uint64_t{h[2]} << 8 | h[3];
    if (len == 127) {
      len = 0;
      for (int i = 2; i < 10; ++i) len = len << 8 | h[i];
    }
    return len;
  }

  static constexpr std::size_t max_header = 14;

 private:
  static unsigned next_match(unsigned m, unsigned char c) {
    static constexpr char blank_line[] = "\r\n\r\n";
    if (c == static_cast<unsigned char>(blank_line[m])) return m + 1;
    return c == '\r' ? 1 : 0;
  }

  void reset_frame() {
    head_have_ = 0;
    head_done_ = false;
    payload_left_ = 0;
  }

  bool in_http_ = true;
  unsigned http_match_ = 0;
  unsigned char head_[max_header] = {};
  std::size_t head_have_ = 0;
  bool head_done_ = false;
  std::uint64_t payload_left_ = 0;
};

// What the buffer holds at a frame start.
enum class BufferedFrame {
  whole_binary,  // one whole final Binary frame, well formed: Beast's synchronous read takes it
  incomplete,    // the start of such a frame, which fits the buffer: read more first
  other,         // anything else (control frames, fragments, odd or large frames): Beast's own path
};

// Next is beast::tcp_stream or an SSL stream over one. A stream layer as Beast expects it, plus
// buffered_frame() and fill() for the adapter's fast path. One read and one write at a time.
template <class Next>
class FrameBufferedStream {
 public:
  using next_layer_type = Next;
  static constexpr bool hands_teardown_down = true;  // closing goes to the layer below
  using executor_type = typename Next::executor_type;

  static constexpr std::size_t capacity = 65536;

  template <class... Args>
  explicit FrameBufferedStream(Args&&... args)
      : next_(std::forward<Args>(args)...), buf_(std::make_unique<unsigned char[]>(capacity)) {}

  FrameBufferedStream(FrameBufferedStream&&) = default;

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  std::size_t buffered() const { return end_ - begin_; }

  // See FrameBoundaries::skip_http; before the first read only.
  void frames_from_start() { bounds_.skip_http(); }

  BufferedFrame buffered_frame() const {
    if (!bounds_.at_frame_start()) return BufferedFrame::other;
    const unsigned char* p = buf_.get() + begin_;
    std::size_t avail = buffered();
    if (avail >= 1 && p[0] != 0x82) return BufferedFrame::other;  // FIN, no RSV bits, Binary
    if (avail >= 2 && (p[1] & 0x80)) return BufferedFrame::other;  // masked: Beast refuses it
    auto hlen = FrameBoundaries::header_length(p, avail);
    if (hlen == 0 || avail < hlen) return BufferedFrame::incomplete;
    auto len = FrameBoundaries::payload_length(p);
    // Beast refuses lengths not written in their shortest form; leave those to it.
    auto len7 = p[1] & 0x7f;
    if ((len7 == 126 && len < 126) || (len7 == 127 && len < 65536)) return BufferedFrame::other;
    if (len > capacity - hlen) return BufferedFrame::other;
    return avail < hlen + len ? BufferedFrame::incomplete : BufferedFrame::whole_binary;
  }

  // A whole Binary frame with at least one payload byte is buffered: a read takes data from it
  // without waiting.
  bool buffered_binary_data() const {
    if (buffered_frame() != BufferedFrame::whole_binary) return false;
    return FrameBoundaries::payload_length(buf_.get() + begin_) > 0;
  }

  // Reads more bytes from the next layer into the buffer. Through Asio, which tries the system
  // call at once only while the socket may hold data: after a short read it waits for readiness.
  boost::asio::awaitable<boost::system::error_code> fill() {
    make_room();
    auto room = boost::asio::buffer(buf_.get() + end_, capacity - end_);
    auto [ec, n] = co_await next_.async_read_some(room, boost::asio::as_tuple(boost::asio::use_awaitable));
    end_ += n;
    co_return ec;
  }

  // Sync reads serve only what the buffer holds (Beast's synchronous path is taken for whole
  // frames only); an empty buffer would block.
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
    if (buffered() == 0) {
      ec = boost::asio::error::would_block;
      return 0;
    }
    ec = {};
    return take(buffers);
  }

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    boost::system::error_code ec;
    auto n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, boost::system::error_code& ec) {
    return next_.write_some(buffers, ec);
  }

  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers) {
    return next_.write_some(buffers);
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        ReadOp<MutableBuffers>{*this, buffers}, token, next_);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return next_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  template <class MutableBuffers>
  struct ReadOp {
    FrameBufferedStream& s;
    MutableBuffers buffers;
    enum { start, posted, reading } step = start;
    std::size_t n = 0;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t got = 0) {
      switch (step) {
        case start:
          if (boost::asio::buffer_size(buffers) == 0 || s.buffered() > 0) {
            // Served from the buffer; the completion still goes through the event loop, as
            // Asio requires of an operation that has been started.
            n = s.take(buffers);
            step = posted;
            boost::asio::post(s.next_.get_executor(), std::move(self));
            return;
          }
          s.make_room();
          step = reading;
          s.next_.async_read_some(boost::asio::buffer(s.buf_.get() + s.end_, capacity - s.end_),
                                  std::move(self));
          return;
        case posted:
          self.complete(boost::system::error_code{}, n);
          return;
        case reading:
          s.end_ += got;
          self.complete(ec, ec ? 0 : s.take(buffers));
          return;
      }
    }
  };

  // Keeps at least half the buffer free behind a partial frame, so that it can complete.
  void make_room() {
    if (begin_ == end_) {
      begin_ = end_ = 0;
    } else if (begin_ > 0 && capacity - end_ < capacity / 2) {
      std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
  }

  // Copies out what the current frame (or HTTP head) has buffered, at most the room given.
  template <class MutableBuffers>
  std::size_t take(const MutableBuffers& buffers) {
    const unsigned char* p = buf_.get() + begin_;
    std::size_t n = bounds_.limit(p, buffered());
    n = boost::asio::buffer_copy(buffers, boost::asio::const_buffer(p, n));
    bounds_.advance(p, n);
    begin_ += n;
    return n;
  }

  Next next_;
  std::unique_ptr<unsigned char[]> buf_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  FrameBoundaries bounds_;
};

}  // namespace velmor_tunnel::mux

#pragma once
// Reading RFC 6455 frames out of a buffer that holds whatever the connection has received so
// far: no I/O here, so that one read of the connection can be parsed frame after frame without
// another system call, and so that every rule is checked in one place. A peer that breaks a
// rule gets a fault with the Close code to answer it with; nothing it sends is taken on trust
// (lengths, fragments, UTF-8), and nothing is held beyond the caller's buffer.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "velmor_tunnel/mux/ws_frame.hpp"

namespace velmor_tunnel::mux {

// The largest message taken (its fragments counted together); a larger one is a fault.
inline constexpr std::uint64_t WS_MAX_MESSAGE = 16 * 1024 * 1024;

// Checks UTF-8 that arrives in pieces (a sequence may be cut between two of them).
class Utf8Stream {
 public:
  // False once the bytes so far cannot be the start of valid UTF-8.
  bool feed(std::span<const std::byte> data);
  // Every sequence fed so far is complete.
  bool complete() const noexcept { return held_ == 0; }
  void reset() noexcept { held_ = 0; }

 private:
  unsigned char part_[4] = {};
  std::size_t held_ = 0;  // bytes of an unfinished sequence
};

struct WsStep {
  enum class Kind {
    need_more,  // the next frame (or the rest of a control frame) has not arrived yet
    binary,     // payload bytes of a Binary message are at hand
    ping,
    pong,
    close,
    fault,
  };
  Kind kind = Kind::need_more;
  // Bytes of the input that this step consumed before `payload` (frame headers, dropped Text,
  // whole control frames). The caller drops them from the front of its buffer.
  std::size_t used = 0;
  // binary: payload bytes ready now (unmasked), at the input's offset `used`; they stay unread
  // until the caller takes some with consume(). ping, pong, close: the whole payload, already
  // counted in `used`.
  std::span<std::byte> payload;
  bool frame_end = false;                    // binary: the frame ends with the last payload byte
  bool message_end = false;                  // binary: so does the message
  std::optional<std::uint16_t> close_code;   // close: its code, when it has one
  std::uint16_t fault_code = 0;              // fault: the Close code to answer with
  std::string fault;                         // fault: what was wrong
};

class FrameReader {
 public:
  explicit FrameReader(WsRole role, std::uint64_t max_message = WS_MAX_MESSAGE)
      : role_(role), max_message_(max_message) {}

  // What comes next in `in`, the unread bytes from the first one not yet used or consumed.
  // Text messages are checked and dropped here. Masked payloads are unmasked in place. After a
  // close or a fault the reader is done.
  WsStep next(std::span<std::byte> in);
  // Takes n bytes (at most those offered) of the Binary payload that next() returned.
  void consume(std::size_t n) noexcept;
  // A call of next() on `in` would give Binary payload bytes at once.
  bool binary_ready(std::span<const std::byte> in) const noexcept;

 private:
  WsStep fault(std::size_t used, std::uint16_t code, std::string what) const;
  WsStep control(std::size_t used, WsOpcode op, std::span<std::byte> payload) const;
  void unmask(std::span<std::byte> bytes, std::uint64_t at) const;

  WsRole role_;
  std::uint64_t max_message_;
  // The frame whose payload is being read (after its header).
  bool in_payload_ = false;
  bool fin_ = false;
  bool masked_ = false;
  MaskKey key_{};
  std::uint64_t left_ = 0;     // its payload bytes not consumed yet
  std::uint64_t offset_ = 0;   // its payload bytes consumed so far (the mask's phase)
  std::size_t unmasked_ = 0;   // bytes at the front of the unread payload already unmasked
  // The message being read, over its fragments.
  bool in_message_ = false;
  WsOpcode message_op_ = WsOpcode::binary;
  std::uint64_t message_length_ = 0;
  Utf8Stream text_;
};

}  // namespace velmor_tunnel::mux

/*
 * Parses RFC 6455 frames in place from the caller's buffer, keeping only per-frame and per-message
 * state between calls. FrameReader::next walks header after header: control frames are returned
 * whole, Text payload is unmasked, checked by Utf8Stream and counted as used, and Binary payload
 * is returned unmasked but not yet taken. The caller then drops `used` bytes, takes Binary bytes
 * with consume(), and calls next() again on what remains. consume() shares left_, offset_ and
 * unmasked_ with next(), so the two must alternate in that order. binary_ready() only peeks and
 * changes nothing.
 */
#include "velmor_tunnel/mux/ws_frame_reader.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "velmor_tunnel/core/utf8.hpp"

namespace velmor_tunnel::mux {
namespace {

unsigned char byte_at(std::span<const std::byte> s, std::size_t i) { return static_cast<unsigned char>(s[i]); }

std::string_view as_text(std::span<const std::byte> s) {
  return {reinterpret_cast<const char*>(s.data()), s.size()};
}

// A sequence cut short at the end of s: its lead byte is valid and every byte after it so far.
bool unfinished(std::string_view s, std::size_t bad) {
  // A failure counts as a cut only when the reported bad position is the end of s and the lead
  // byte can start a multi-byte sequence (0xC2-0xF4); any other failure is invalid UTF-8.
  const auto lead = static_cast<unsigned char>(s[0]);
  return bad == s.size() && lead >= 0xC2 && lead <= 0xF4;
}

// For example, len7 126 on a masked frame gives 2 + 2 + 4 = 8 bytes.
std::size_t header_length(unsigned len7, bool masked) {
  return 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + (masked ? 4 : 0);
}

// The extended length is big-endian from byte 2: len7 126 followed by 0x01 0x00 gives 256.
std::uint64_t payload_length(std::span<const std::byte> h, unsigned len7) {
  if (len7 < 126) return len7;
  const std::size_t bytes = len7 == 126 ? 2 : 8;
  std::uint64_t len = 0;
  for (std::size_t i = 0; i < bytes; ++i) len = len << 8 | byte_at(h, 2 + i);
  return len;
}

// Accepts 0-2 and 8-A; 3-7 and B-F are reserved.
bool is_known_opcode(unsigned op) { return op <= 0x2 || (op >= 0x8 && op <= 0xA); }

}  // namespace

bool Utf8Stream::feed(std::span<const std::byte> data) {
  std::size_t i = 0;
  // First the sequence the previous piece left unfinished, a byte at a time.
  while (held_ > 0 && i < data.size()) {
    part_[held_++] = byte_at(data, i++);
    std::size_t bad = 0;
    const std::string_view s(reinterpret_cast<const char*>(part_), held_);
    if (utf8::sequence_length(s, bad) == held_) {
      held_ = 0;
    } else if (!unfinished(s, bad) || held_ == 4) {
      return false;
    }
  }
  while (i < data.size()) {
    if (byte_at(data, i) < 0x80) {
      ++i;
      continue;
    }
    const std::string_view s = as_text(data.subspan(i));
    std::size_t bad = 0;
    const std::size_t n = utf8::sequence_length(s, bad);
    if (n > 0) {
      i += n;
      continue;
    }
    // Here s runs to the end of data, so the held bytes are the last bytes of this piece.
    if (!unfinished(s, bad)) return false;
    std::memcpy(part_, s.data(), s.size());
    held_ = s.size();
    break;
  }
  return true;
}

WsStep FrameReader::fault(std::size_t used, std::uint16_t code, std::string what) const {
  WsStep s;
  s.kind = WsStep::Kind::fault;
  s.used = used;
  s.fault_code = code;
  s.fault = std::move(what);
  return s;
}

void FrameReader::unmask(std::span<std::byte> bytes, std::uint64_t at) const {
  auto* p = reinterpret_cast<unsigned char*>(bytes.data());
  // The key repeats every 4 bytes, so the phase is at % 4; at = 6 starts at key byte 2.
  mask_copy(p, p, bytes.size(), key_, static_cast<std::size_t>(at % 4));
}

WsStep FrameReader::control(std::size_t used, WsOpcode op, std::span<std::byte> payload) const {
  WsStep s;
  s.used = used;
  s.payload = payload;
  if (op == WsOpcode::ping) {
    s.kind = WsStep::Kind::ping;
    return s;
  }
  if (op == WsOpcode::pong) {
    s.kind = WsStep::Kind::pong;
    return s;
  }
  // An empty Close payload is allowed and has no code; two or more bytes hold a big-endian code
  // and then a UTF-8 reason.
  if (payload.size() == 1) return fault(used, WS_CLOSE_PROTOCOL_ERROR, "Close frame with a 1-byte payload");
  if (payload.size() >= 2) {
    const auto code = static_cast<std::uint16_t>(byte_at(payload, 0) << 8 | byte_at(payload, 1));
    if (!valid_close_code(code)) {
      return fault(used, WS_CLOSE_PROTOCOL_ERROR, "Close frame with the invalid code " + std::to_string(code));
    }
    if (!utf8::is_valid(as_text(payload.subspan(2)))) {
      return fault(used, WS_CLOSE_INVALID_PAYLOAD, "Close reason is not UTF-8");
    }
    s.close_code = code;
  }
  s.kind = WsStep::Kind::close;
  return s;
}

WsStep FrameReader::next(std::span<std::byte> in) {
  std::size_t at = 0;
  for (;;) {
    auto rest = in.subspan(at);
    if (in_payload_) {
      const auto avail = static_cast<std::size_t>(std::min<std::uint64_t>(rest.size(), left_));
      if (message_op_ == WsOpcode::binary) {
        WsStep s;
        s.used = at;
        if (avail == 0) return s;
        // Bytes returned before but not consumed are already unmasked. After 100 bytes are offered
        // and consume(40) is called, unmasked_ is 60, so only bytes from 60 on are XORed, at phase
        // offset_ + 60.
        if (masked_ && avail > unmasked_) {
          unmask(rest.subspan(unmasked_, avail - unmasked_), offset_ + unmasked_);
          unmasked_ = avail;
        }
        s.kind = WsStep::Kind::binary;
        s.payload = rest.first(avail);
        // The payload step does not move left_; consume() does, so the same bytes come back until
        // they are taken.
        s.frame_end = avail == left_;
        s.message_end = fin_ && s.frame_end;
        return s;
      }
      // Text is dropped as it arrives, once its UTF-8 has been checked.
      auto piece = rest.first(avail);
      if (masked_) unmask(piece, offset_);
      if (!text_.feed(piece)) return fault(at, WS_CLOSE_INVALID_PAYLOAD, "Text message is not UTF-8");
      at += avail;
      left_ -= avail;
      offset_ += avail;
      if (left_ > 0) return WsStep{.used = at};
      in_payload_ = false;
      if (fin_) {
        in_message_ = false;
        if (!text_.complete()) return fault(at, WS_CLOSE_INVALID_PAYLOAD, "Text message is not UTF-8");
      }
      continue;
    }

    // Every check below needs only the first two bytes, so faults are found before the rest of the
    // header arrives.
    if (rest.size() < 2) return WsStep{.used = at};
    const unsigned char b0 = byte_at(rest, 0), b1 = byte_at(rest, 1);
    const bool fin = b0 & 0x80;
    const unsigned op = b0 & 0x0f;
    const bool masked = b1 & 0x80;
    const unsigned len7 = b1 & 0x7f;
    const bool is_control = op >= 0x8;
    // No extension is ever negotiated, so no reserved bit may be set.
    if (b0 & 0x70) return fault(at, WS_CLOSE_PROTOCOL_ERROR, "frame with reserved bits set");
    if (!is_known_opcode(op)) return fault(at, WS_CLOSE_PROTOCOL_ERROR, "reserved opcode " + std::to_string(op));
    if (role_ == WsRole::client && masked) return fault(at, WS_CLOSE_PROTOCOL_ERROR, "masked frame from the server");
    if (role_ == WsRole::server && !masked) {
      return fault(at, WS_CLOSE_PROTOCOL_ERROR, "unmasked frame from the client");
    }
    if (is_control && !fin) return fault(at, WS_CLOSE_PROTOCOL_ERROR, "fragmented control frame");
    if (is_control && len7 > WS_MAX_CONTROL_PAYLOAD) {
      return fault(at, WS_CLOSE_PROTOCOL_ERROR, "control frame longer than 125 bytes");
    }
    const std::size_t head = header_length(len7, masked);
    if (rest.size() < head) return WsStep{.used = at};
    const std::uint64_t len = payload_length(rest, len7);
    if (len7 == 127 && (len >> 63) != 0) {
      return fault(at, WS_CLOSE_PROTOCOL_ERROR, "64-bit length with its top bit set");
    }
    if ((len7 == 126 && len < 126) || (len7 == 127 && len <= 0xffff)) {
      return fault(at, WS_CLOSE_PROTOCOL_ERROR, "length not in its shortest form");
    }
    // The key is the last 4 header bytes. Control frames are only parsed between payloads, so they
    // never overwrite a data frame's key mid-payload.
    if (masked) std::memcpy(key_.data(), rest.data() + head - 4, 4);
    masked_ = masked;

    if (is_control) {
      // A control frame waits until it is whole. It leaves the message state alone, so it may come
      // between fragments.
      if (rest.size() - head < len) return WsStep{.used = at};
      auto payload = rest.subspan(head, static_cast<std::size_t>(len));
      if (masked) unmask(payload, 0);
      return control(at + head + payload.size(), static_cast<WsOpcode>(op), payload);
    }

    if (op == 0 && !in_message_) {
      return fault(at, WS_CLOSE_PROTOCOL_ERROR, "continuation frame outside a fragmented message");
    }
    if (op != 0 && in_message_) return fault(at, WS_CLOSE_PROTOCOL_ERROR, "new message inside a fragmented message");
    if (op != 0) {
      message_op_ = static_cast<WsOpcode>(op);
      message_length_ = 0;
      text_.reset();
    }
    // Written as a subtraction so a 64-bit len cannot wrap the sum; message_length_ never exceeds
    // max_message_. With 16 MiB allowed and 10 MiB read so far, a 7 MiB fragment faults.
    if (len > max_message_ - message_length_) {
      return fault(at, WS_CLOSE_TOO_BIG, "message over " + std::to_string(max_message_) + " bytes");
    }
    message_length_ += len;
    in_message_ = true;
    at += head;
    fin_ = fin;
    left_ = len;
    offset_ = 0;
    unmasked_ = 0;
    in_payload_ = len > 0;
    // An empty final Binary frame still reports the message's end. An empty final Text frame only
    // checks that no sequence is held. An empty non-final frame just loops to the next header.
    if (len == 0 && fin) {
      in_message_ = false;
      if (message_op_ == WsOpcode::binary) {
        WsStep s;
        s.kind = WsStep::Kind::binary;
        s.used = at;
        s.frame_end = true;
        s.message_end = true;
        return s;
      }
      if (!text_.complete()) return fault(at, WS_CLOSE_INVALID_PAYLOAD, "Text message is not UTF-8");
    }
  }
}

void FrameReader::consume(std::size_t n) noexcept {
  // n must not exceed the bytes offered, which are all counted in unmasked_. Between frames this
  // does nothing.
  if (!in_payload_) return;
  left_ -= n;
  offset_ += n;
  unmasked_ -= n;
  if (left_ > 0) return;
  in_payload_ = false;
  if (fin_) in_message_ = false;
}

bool FrameReader::binary_ready(std::span<const std::byte> in) const noexcept {
  if (in_payload_) return message_op_ == WsOpcode::binary && !in.empty();
  if (in.size() < 2) return false;
  const unsigned char b0 = byte_at(in, 0), b1 = byte_at(in, 1);
  const unsigned op = b0 & 0x0f;
  const bool binary = op == 0x2 || (op == 0x0 && in_message_ && message_op_ == WsOpcode::binary);
  if (!binary || (b0 & 0x70) != 0) return false;
  const unsigned len7 = b1 & 0x7f;
  const std::size_t head = header_length(len7, b1 & 0x80);
  // Needs more bytes than the header, so at least one payload byte is present, and a nonzero
  // length.
  return in.size() > head && payload_length(in, len7) > 0;
}

}  // namespace velmor_tunnel::mux

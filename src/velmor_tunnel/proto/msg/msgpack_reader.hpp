#pragma once
// The MessagePack reader of the control messages. Hand-written: Debian's msgpack packages
// conflict with our Boost, and the decode rules (which forms a field accepts, the failure
// texts) are our own. It reads one value header at a time from a body held in memory and never
// trusts a length field: a header announcing more than the bytes left fails before anything is
// allocated.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace velmor_tunnel::proto::msg::detail {

// Nesting of arrays and maps is limited to fewer than this many levels, the message itself
// being the first.
inline constexpr unsigned MAX_NESTING = 1024;

// One value header. Strings, binary and extension values carry their payload (a view into the
// body); arrays and maps carry only their element count, their elements follow in the body.
struct Token {
  enum class Kind { nil, boolean, uint, sint, float32, float64, str, bin, ext, array, map };
  Kind kind = Kind::nil;
  bool b = false;
  std::uint64_t u = 0;                // uint
  std::int64_t i = 0;                 // sint
  double f = 0;                       // float32, float64
  std::span<const std::byte> bytes;   // str, bin, ext
  std::uint32_t len = 0;              // array elements, map entries

  bool is_bytes() const noexcept { return kind == Kind::str || kind == Kind::bin; }
  std::string_view text() const noexcept {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
  }
  static Token unsigned_int(std::uint64_t v) {
    Token t;
    t.kind = Kind::uint;
    t.u = v;
    return t;
  }
};

// The value as the failure texts name it: "integer `5`", "string \"x\"", "map", ...
std::string describe(const Token& t);

// Reads value headers from a body. Every operation returns false on failure and keeps the first
// failure's text. Copyable, so that a caller can read a map twice.
class MsgpackReader {
 public:
  explicit MsgpackReader(std::span<const std::byte> body) : data_(body) {}

  bool next(Token& t);
  // Skips the elements of the value whose header t was just read (nothing for a scalar).
  bool skip(const Token& t);
  // Enter and leave an array or map, counting the nesting.
  bool enter();
  void leave() noexcept { --depth_; }

  bool fail(std::string message);
  const std::string& failure() const noexcept { return failure_; }

 private:
  bool take(std::size_t n, std::span<const std::byte>& out);
  bool be(int bytes, std::uint64_t& v);
  bool payload(std::uint64_t n, Token& t);
  bool container(Token::Kind kind, std::uint64_t n, Token& t);

  std::span<const std::byte> data_;
  std::size_t pos_ = 0;
  unsigned depth_ = 0;
  std::string failure_;
};

}  // namespace velmor_tunnel::proto::msg::detail

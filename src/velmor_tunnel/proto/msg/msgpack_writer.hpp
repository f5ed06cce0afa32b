#pragma once
// The MessagePack writer of the control messages. Hand-written: Debian's msgpack packages
// conflict with our Boost, and the messages need only maps, strings, small integers and booleans.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor_tunnel::proto::msg::detail {

// Appends values in their shortest forms. The first failure is kept and later writes are no-ops.
class MsgpackWriter {
 public:
  void map_header(std::size_t entries);  // fixmap: a message has at most four fields
  void str(std::string_view s);
  void uint(std::uint64_t v);
  void boolean(bool b);

  // The failure text, if any write failed.
  const std::optional<std::string>& failure() const noexcept { return failure_; }
  std::vector<std::byte> take() && { return std::move(out_); }

 private:
  void byte(std::uint8_t b) { out_.push_back(static_cast<std::byte>(b)); }
  void be(std::uint64_t v, int bytes);

  std::vector<std::byte> out_;
  std::optional<std::string> failure_;
};

}  // namespace velmor_tunnel::proto::msg::detail

#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "velmor_tunnel/core/io_error.hpp"
#include "velmor_tunnel/core/text_error.hpp"

namespace velmor_tunnel::proto::msg {

// The MessagePack encoder's or decoder's own error: a message such as "missing field `ok`".
using CodecError = TextError<struct CodecErrorTag>;

// The control-message codec's error.
class ProtoError final : public ErrorSource {
 public:
  struct TooLargeLen {
    std::uint32_t len;
  };
  enum class Kind { Io, TooLarge, Encode, Decode };

  // An empty I/O error; it exists so that ProtoResult<void> can be built.
  ProtoError() = default;
  static ProtoError io(IoError e) { return ProtoError(Io{std::move(e)}); }
  static ProtoError too_large(std::uint32_t len) { return ProtoError(TooLargeLen{len}); }
  static ProtoError encode(CodecError e) { return ProtoError(Encode{std::move(e)}); }
  static ProtoError decode(CodecError e) { return ProtoError(Decode{std::move(e)}); }
  ProtoError(IoError e) : ProtoError(io(std::move(e))) {}  // NOLINT: the I/O conversion

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  // For kind TooLarge: the offending length.
  std::uint32_t too_large_len() const { return std::get<TooLargeLen>(v_).len; }
  // For kind Io: the wrapped I/O error.
  const IoError& io_error() const { return std::get<Io>(v_).e; }

  std::string display() const override;
  const ErrorSource* source() const override;

 private:
  struct Io { IoError e; };
  struct Encode { CodecError e; };
  struct Decode { CodecError e; };
  using Variant = std::variant<Io, TooLargeLen, Encode, Decode>;
  explicit ProtoError(Variant v) : v_(std::move(v)) {}
  Variant v_;
};

template <class T>
using ProtoResult = Result<T, ProtoError>;

}  // namespace velmor_tunnel::proto::msg

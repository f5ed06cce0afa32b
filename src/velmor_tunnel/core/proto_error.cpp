/*
 * Renders a ProtoError by its kind, prefixing the wrapped I/O or codec error's text, and exposes
 * that wrapped error as the source. TooLarge carries only a length, so it has no source.
 */
#include "velmor_tunnel/core/proto_error.hpp"

namespace velmor_tunnel::proto::msg {

std::string ProtoError::display() const {
  switch (kind()) {
    case Kind::Io: return "io: " + std::get<Io>(v_).e.display();
    // For example, a length of 70000 displays as "message too large: 70000 bytes".
    case Kind::TooLarge: return "message too large: " + std::to_string(too_large_len()) + " bytes";
    case Kind::Encode: return "encode: " + std::get<Encode>(v_).e.display();
    case Kind::Decode: return "decode: " + std::get<Decode>(v_).e.display();
  }
  return {};
}

const ErrorSource* ProtoError::source() const {
  switch (kind()) {
    case Kind::Io: return &std::get<Io>(v_).e;
    case Kind::TooLarge: return nullptr;
    case Kind::Encode: return &std::get<Encode>(v_).e;
    case Kind::Decode: return &std::get<Decode>(v_).e;
  }
  return nullptr;
}

}  // namespace velmor_tunnel::proto::msg

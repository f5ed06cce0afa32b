/*
 * Maps the Protocol and Role enums to their lowercase wire names; a value outside the enumerators
 * falls back to "tcp" or "client".
 */
#include "velmor_tunnel/proto/msg/messages.hpp"

namespace velmor_tunnel::proto::msg {

std::string_view to_string(Protocol p) noexcept {
  switch (p) {
    case Protocol::tcp: return "tcp";
    case Protocol::http: return "http";
    case Protocol::https: return "https";
  }
  return "tcp";
}

std::string_view to_string(Role r) noexcept {
  switch (r) {
    case Role::device: return "device";
    case Role::client: return "client";
  }
  return "client";
}

}  // namespace velmor_tunnel::proto::msg

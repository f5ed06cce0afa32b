/*
 * Turns a TunnelError into text and a cause chain. display prefixes each layer's text with a
 * label. source hands back the wrapped layer error, or nullptr for Refused and Closed.
 */
#include "velmor_tunnel/core/error.hpp"

namespace velmor_tunnel {

const std::string& TunnelError::text() const {
  if (auto* r = std::get_if<Refused>(&v_)) return r->text;
  // Anything not Refused must be Closed here; for any other kind std::get throws
  // std::bad_variant_access.
  return std::get<Closed>(v_).text;
}

std::string TunnelError::display() const {
  switch (kind()) {
    case Kind::Ws: return "websocket: " + ws().display();
    case Kind::Io: return "io: " + io().display();
    case Kind::Mux: return "mux: " + mux().display();
    case Kind::Proto: return "protocol: " + proto().display();
    case Kind::Refused: return "relay refused: " + text();
    case Kind::Closed: return "session closed by relay: " + text();
  }
  return {};
}

const ErrorSource* TunnelError::source() const {
  switch (kind()) {
    case Kind::Ws: return &ws();
    case Kind::Io: return &io();
    case Kind::Mux: return &mux();
    case Kind::Proto: return &proto();
    case Kind::Refused:
    case Kind::Closed: return nullptr;
  }
  return nullptr;
}

}  // namespace velmor_tunnel

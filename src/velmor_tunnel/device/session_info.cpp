/*
 * Renders a SessionStats as a single line of text naming each of its three counters in decimal.
 */
#include "velmor_tunnel/device/session_info.hpp"

namespace velmor_tunnel::device {

std::string debug_string(const SessionStats& s) {
  return "SessionStats { streams_opened: " + std::to_string(s.streams_opened) +
         ", streams_refused: " + std::to_string(s.streams_refused) +
         ", reconnects: " + std::to_string(s.reconnects) + " }";
}

}  // namespace velmor_tunnel::device

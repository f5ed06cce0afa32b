/*
 * Takes the relay executable's path fixed at build time, starts it as a Program on a kernel-chosen
 * loopback port and turns its first printed line into the WebSocket URL clients use.
 */
#include "reference_relay.hpp"

#include <stdexcept>

namespace velmor_tunnel::e2e {

namespace {

std::string relay_program() {
#ifdef VELMOR_REFERENCE_RELAY
  return VELMOR_REFERENCE_RELAY;
#else
  return {};
#endif
}

}  // namespace

std::string reference_relay_missing() {
  return relay_program().empty() ? "the reference relay was not built" : std::string();
}

ReferenceRelayProcess start_reference_relay() {
  ReferenceRelayProcess r;
  r.program = std::make_unique<Program>(std::vector<std::string>{"-listen", "127.0.0.1:0", "-lifetime", "2m"}, Env{},
                                        relay_program());
  if (!r.program->wait_for_out("\n")) throw std::runtime_error("reference relay: " + r.program->err());
  const std::string line = r.program->out().substr(0, r.program->out().find('\n'));
  if (line.rfind("listening 127.0.0.1:", 0) != 0) throw std::runtime_error("reference relay: " + line);
  r.url = "ws://" + line.substr(line.find(' ') + 1) + "/relay";
  return r;
}

}  // namespace velmor_tunnel::e2e

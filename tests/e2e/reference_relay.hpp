#pragma once
// The relay made of the reference Go yamux (bench/reference/relay) as a child process. Unlike
// the development relay, it passes a device end's death on to the client as a half-close.

#include <memory>
#include <string>

#include "program.hpp"

namespace velmor_tunnel::e2e {

struct ReferenceRelayProcess {
  std::unique_ptr<Program> program;  // prints "admitted ROLE SESSION" per admitted end
  std::string url;                   // ws://127.0.0.1:PORT/relay
};

// Why the relay cannot run here (it was not built), if so.
std::string reference_relay_missing();
// Starts it on a free loopback port; throws std::runtime_error when it does not come up.
ReferenceRelayProcess start_reference_relay();

}  // namespace velmor_tunnel::e2e

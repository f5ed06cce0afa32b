#pragma once
// What a TLS transport counted, for tests and benchmarks that check its batching and its bound.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "velmor_tunnel/core/transport.hpp"

namespace velmor_tunnel::tls {

struct TlsTransportStats {
  std::uint64_t sends = 0;        // send calls, those that found the socket full included
  std::uint64_t receives = 0;     // receive calls, those that found nothing included
  std::size_t unsent = 0;         // ciphertext the socket has not taken yet
  std::size_t most_unsent = 0;    // the most there ever was
};

// The counters of a transport made by connect_tls or accept_tls; nullopt for any other.
std::optional<TlsTransportStats> tls_transport_stats(const Transport& t);

}  // namespace velmor_tunnel::tls

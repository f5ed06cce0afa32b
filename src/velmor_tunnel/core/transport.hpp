#pragma once
// The connection under a relay WebSocket: TCP, plain or through TLS. The WebSocket layer reads
// and writes it in large pieces: a read takes everything already received, a write hands over
// a whole turn of queued frames, so that each turn costs one system call in each direction.

#include "velmor_tunnel/core/byte_stream.hpp"

namespace velmor_tunnel {

// Used on the thread of its socket's executor only; one read and one write may be in flight at
// the same time.
//   read_some: everything already received that fits in buf (at least one byte, waiting for it
//     when nothing is there); 0 is the peer's orderly end (TCP FIN; over TLS its close_notify).
//     A TLS connection cut off in the middle of a record is an error, not an end.
//   write_some: takes all of data, always (0 only on a broken connection), trying the socket at
//     once and waiting through the event loop only for what it cannot take now. Over TLS every
//     record made from data leaves in as few system calls as the socket allows.
//   has_buffered_data: bytes already received wait to be read, so read_some completes at once.
//   shutdown_write: ends the sending half (over TLS a close_notify first).
class Transport : public ByteStream {
 public:
  // Cuts the connection off at once (no close_notify, no FIN handshake): pending operations
  // fail, later ones too. Idempotent.
  virtual void close() noexcept = 0;
};

}  // namespace velmor_tunnel

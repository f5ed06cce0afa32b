#pragma once

#include <memory>

namespace velmor_tunnel::mux {

// An open WebSocket connection over TCP or TLS, as the dialer hands it to MuxHandle::create.
// Which transport it runs on is hidden behind Impl (see ws_connection_impl.hpp). Destroying it
// drops the connection without a WebSocket Close.
class WsConnection {
 public:
  struct Impl;
  explicit WsConnection(std::shared_ptr<Impl> impl);
  ~WsConnection();
  WsConnection(const WsConnection&) = delete;
  WsConnection& operator=(const WsConnection&) = delete;

  // Shared with the operations in flight, which keep it alive until they complete.
  const std::shared_ptr<Impl>& impl() const noexcept { return impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace velmor_tunnel::mux

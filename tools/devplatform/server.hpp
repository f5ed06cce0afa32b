#pragma once
// The HTTP side of the development platform: WebSocket upgrades go to the relay, /_relay/...
// to its control endpoint, every other request to the fake APIs.

#include <atomic>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "fake_api.hpp"
#include "relay.hpp"
#include "velmor_tunnel/core/runtime.hpp"

namespace devplatform {

class Server {
 public:
  // Listeners run on the runtime's first context; each accepted connection lives on the next
  // context in turn, its WebSocket and yamux session with it.
  Server(velmor_tunnel::Runtime& runtime, Relay& relay) : runtime_(runtime), relay_(relay) {}
  // Set once the listeners are bound (the fake API needs their address); connections accepted
  // before then find no API.
  void set_api(FakeApi* api) { api_.store(api); }

  // Binds and starts accepting; returns the bound address (port 0 picks one).
  boost::asio::ip::tcp::endpoint listen(const boost::asio::ip::tcp::endpoint& at);
  boost::asio::ip::tcp::endpoint listen_tls(const boost::asio::ip::tcp::endpoint& at,
                                            std::shared_ptr<boost::asio::ssl::context> tls);

 private:
  velmor_tunnel::Runtime& runtime_;
  Relay& relay_;
  std::atomic<FakeApi*> api_{nullptr};
};

}  // namespace devplatform

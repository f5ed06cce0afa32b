#pragma once
// Helpers of the yamux tests: loopback TCP pairs, a driver task per session, raw frames.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "velmor_tunnel/mux/yamux/frame.hpp"
#include "velmor_tunnel/mux/yamux/session.hpp"
#include "velmor_tunnel/core/tcp_byte_stream.hpp"

namespace velmor_tunnel::mux::yamux::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Two ends of one loopback TCP connection.
asio::awaitable<std::pair<std::unique_ptr<TcpByteStream>, std::unique_ptr<TcpByteStream>>>
tcp_pair();
asio::awaitable<std::unique_ptr<TcpByteStream>> tcp_connect(std::uint16_t port);

// Keeps asking a session for events, as the relay connection's driver does; inbound streams
// are queued for accept(). The driver owns the session until stop().
class Driver {
 public:
  Driver(asio::any_io_executor ex, std::unique_ptr<Session> session);
  ~Driver();
  Control control() const { return control_; }
  // The next inbound stream; nullopt once the session has ended.
  asio::awaitable<std::optional<Stream>> accept();
  // The error or end event (the first one reported).
  asio::awaitable<SessionEvent> finished();
  // Destroys the session and waits for the driver task to end.
  asio::awaitable<void> stop();

  struct State;

 private:
  std::shared_ptr<State> s_;
  Control control_;
};

// Our session pair: a client and a server over loopback TCP.
struct Pair {
  std::unique_ptr<Driver> client;
  std::unique_ptr<Driver> server;
  asio::awaitable<void> stop();
};
asio::awaitable<Pair> make_pair(Config client_config = {}, Config server_config = {});

// Raw frames for hand-made peers.
std::vector<std::byte> frame(FrameType t, std::uint16_t f, std::uint32_t id, std::uint32_t len,
                             std::span<const std::byte> payload = {});
std::vector<std::byte> data_frame(std::uint16_t f, std::uint32_t id, std::size_t n,
                                  std::byte fill = std::byte{'x'});
asio::awaitable<Header> read_header(ByteStream& s);
// Reads frames (skipping Data payloads) until one of type t arrives.
asio::awaitable<Header> read_until(ByteStream& s, FrameType t);

std::vector<std::byte> bytes(std::string_view text);
std::vector<std::byte> pattern(std::size_t n, std::uint32_t seed);
asio::awaitable<std::vector<std::byte>> read_to_end(ByteStream& s);
asio::awaitable<void> sleep(std::chrono::milliseconds d);
// Runs op with a time limit; nullopt when the limit came first.
template <class T>
asio::awaitable<std::optional<T>> within(std::chrono::milliseconds d, asio::awaitable<T> op);

}  // namespace velmor_tunnel::mux::yamux::testing

#include "yamux_support_impl.hpp"

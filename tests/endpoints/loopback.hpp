#pragma once
// Loopback TCP helpers for the endpoint tests.

#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace endpoints_test {

namespace asio = boost::asio;
using asio::ip::tcp;

// Two connected ends of one loopback TCP connection.
inline asio::awaitable<std::pair<tcp::socket, tcp::socket>> tcp_pair() {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor listener(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(ex);
  co_await client.async_connect(listener.local_endpoint(), asio::use_awaitable);
  auto server = co_await listener.async_accept(asio::use_awaitable);
  co_return std::pair{std::move(client), std::move(server)};
}

// Everything the peer sends until it ends its side (or the connection fails).
inline asio::awaitable<std::string> read_to_end(tcp::socket& s) {
  std::string out;
  auto [ec, n] = co_await asio::async_read(s, asio::dynamic_buffer(out),
                                           asio::as_tuple(asio::use_awaitable));
  (void)ec;
  (void)n;
  co_return out;
}

inline asio::awaitable<void> send(tcp::socket& s, const std::string& data) {
  co_await asio::async_write(s, asio::buffer(data), asio::use_awaitable);
}

inline void shutdown_send(tcp::socket& s) { s.shutdown(tcp::socket::shutdown_send); }

// A port on 127.0.0.1 that nothing listens on.
inline unsigned short closed_port(asio::any_io_executor ex) {
  tcp::acceptor probe(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return probe.local_endpoint().port();
}

}  // namespace endpoints_test

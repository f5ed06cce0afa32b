/*
 * Turns a host and port into a connected TCP socket. A literal address skips the resolver and a
 * name is resolved, then IPv4 results are moved ahead of IPv6 ones. connect_addresses tries each
 * address in turn, races each connect against a timer of its own, and keeps the latest failure as
 * the error.
 */
#include "velmor_tunnel/device/connect_target.hpp"

#include <algorithm>
#include <sstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>


namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace velmor_tunnel::device {
namespace {

std::string endpoint_text(const tcp::endpoint& ep) {
  std::ostringstream os;
  os << ep;  // "1.2.3.4:22" or "[::1]:22"
  return os.str();
}

// A literal address is used without asking the resolver; a scope suffix ("%eth0") is left to it.
std::optional<asio::ip::address> address_literal(const std::string& host) {
  boost::system::error_code ec;
  auto v4 = asio::ip::make_address_v4(host, ec);
  if (!ec) return asio::ip::address(v4);
  // Checked before the IPv6 parse, so that scoped text is never taken as a literal here.
  if (host.find('%') != std::string::npos) return std::nullopt;
  auto v6 = asio::ip::make_address_v6(host, ec);
  if (!ec) return asio::ip::address(v6);
  return std::nullopt;
}

}  // namespace

asio::awaitable<IoResult<tcp::socket>> connect_addresses(std::vector<tcp::endpoint> addresses,
                                                         std::string target,
                                                         std::chrono::milliseconds timeout) {
  auto ex = co_await asio::this_coro::executor;
  // The error when addresses is empty; each failed attempt replaces it, so the caller sees the
  // last address's failure.
  IoError last = IoError::make(IoErrorKind::not_found, target + " did not resolve");
  for (const auto& ep : addresses) {
    // A fresh socket and timer for each address: each attempt gets the whole timeout, and a failed
    // attempt's socket closes at scope end.
    tcp::socket socket(ex);
    asio::steady_timer timer(ex, timeout);
    auto connect = socket.async_connect(ep, asio::as_tuple(asio::use_awaitable));
    auto limit = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // The || race cancels the slower branch; index 1 means the timer finished first.
    auto race = std::move(connect) || std::move(limit);
    auto first = co_await std::move(race);
    if (first.index() == 1) {
      last = IoError::make(IoErrorKind::timed_out, endpoint_text(ep) + ": timed out");
      continue;
    }
    // as_tuple hands the error code back as a value, so a failed connect moves on to the next
    // address instead of throwing.
    auto [ec] = std::get<0>(first);
    if (!ec) co_return std::move(socket);
    last = IoError::with_text(io_kind_of(ec), endpoint_text(ep) + ": " + ec.message(), ec);
  }
  co_return unexpected(std::move(last));
}

asio::awaitable<IoResult<tcp::socket>> connect_target(std::string host, std::uint16_t port,
                                                      std::string target,
                                                      std::chrono::milliseconds timeout) {
  std::vector<tcp::endpoint> addresses;
  if (auto literal = address_literal(host)) {
    addresses.emplace_back(*literal, port);
  } else {
    tcp::resolver resolver(co_await asio::this_coro::executor);
    auto [ec, results] = co_await resolver.async_resolve(
        host, std::to_string(port), tcp::resolver::numeric_service,
        asio::as_tuple(asio::use_awaitable));
    // A resolver failure ends the call before any address is tried.
    if (ec) co_return unexpected(IoError::from_system(ec));
    for (const auto& entry : results) addresses.push_back(entry.endpoint());
  }
  // IPv4 goes first, and the resolver's order is kept within each family: [v6a, v4a, v6b, v4b]
  // becomes [v4a, v4b, v6a, v6b].
  std::stable_partition(addresses.begin(), addresses.end(),
                        [](const tcp::endpoint& ep) { return ep.address().is_v4(); });
  co_return co_await connect_addresses(std::move(addresses), std::move(target), timeout);
}

}  // namespace velmor_tunnel::device

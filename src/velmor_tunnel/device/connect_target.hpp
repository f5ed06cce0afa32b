#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "velmor_tunnel/core/io_error.hpp"

namespace velmor_tunnel::device {

// The limit of each single TCP connect attempt to a target address.
inline constexpr std::chrono::milliseconds TARGET_CONNECT_TIMEOUT{10000};

// Connects to the pinned target: an IPv4 or IPv6 literal is used as it is, any other name goes
// to the resolver; IPv4 addresses are tried before IPv6 ones, one at a time. `target` is the
// "host:port" text that names the target in errors. Tests pass a shorter per-address limit.
boost::asio::awaitable<IoResult<boost::asio::ip::tcp::socket>> connect_target(
    std::string host, std::uint16_t port, std::string target,
    std::chrono::milliseconds per_address_timeout = TARGET_CONNECT_TIMEOUT);

// The connect step alone: tries the addresses in the given order; with none left, the error is
// "{target} did not resolve".
boost::asio::awaitable<IoResult<boost::asio::ip::tcp::socket>> connect_addresses(
    std::vector<boost::asio::ip::tcp::endpoint> addresses, std::string target,
    std::chrono::milliseconds per_address_timeout = TARGET_CONNECT_TIMEOUT);

}  // namespace velmor_tunnel::device

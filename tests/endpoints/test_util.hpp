/*
 * Coroutine helpers on the caller's executor: wait_for_line polls lines_with, while put and
 * take_to_end move whole strings through a ByteStream.
 */
#pragma once
// Small helpers shared by the endpoint tests: waiting for log lines, raw stream I/O.

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/capture_sink.hpp"
#include "velmor_tunnel/core/byte_stream.hpp"

namespace endpoints_test {

namespace asio = boost::asio;

// Takes a fresh snapshot of the captured lines on each call and returns the matches in capture
// order, or an empty vector if none match.
inline std::vector<std::string> lines_with(std::string_view needle) {
  std::vector<std::string> out;
  for (auto& l : velmor_tunnel::testing::capture_sink().lines()) {
    if (l.find(needle) != std::string::npos) out.push_back(l);
  }
  return out;
}

// Waits (up to 5 s) for a captured line containing `needle`; returns all such lines.
inline asio::awaitable<std::vector<std::string>> wait_for_line(std::string needle) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  // 1000 polls of 5 ms make up the 5 s limit; on timeout the caller gets an empty vector, not an
  // error.
  for (int i = 0; i < 1000; ++i) {
    auto found = lines_with(needle);
    if (!found.empty()) co_return found;
    t.expires_after(std::chrono::milliseconds(5));
    co_await t.async_wait(asio::use_awaitable);
  }
  co_return std::vector<std::string>{};
}

inline asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

inline asio::awaitable<void> put(velmor_tunnel::ByteStream& s, const std::string& data) {
  auto r = co_await velmor_tunnel::write_all(
      s, std::as_bytes(std::span<const char>(data.data(), data.size())));
  // A failed write becomes an exception carrying the error text.
  if (!r) throw std::runtime_error("write: " + r.error().display());
}

inline asio::awaitable<std::string> take_to_end(velmor_tunnel::ByteStream& s) {
  std::string out;
  std::array<std::byte, 4096> buf;
  for (;;) {
    auto n = co_await s.read_some(buf);
    // A read error ends the loop like end of stream, so the caller gets the bytes read before the
    // failure.
    if (!n || *n == 0) co_return out;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

}  // namespace endpoints_test

#pragma once
// The HTTP/1.1 client of the platform's APIs and the token endpoint, on libcurl. Each transfer
// blocks, so it runs on a small pool of blocking threads and the calling coroutine awaits it.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/platform/http_error.hpp"
#include "velmor_tunnel/core/result.hpp"

namespace velmor_tunnel::app {

// No limit of the whole request, but a bounded connect phase and no endless stall.
inline constexpr std::chrono::seconds HTTP_CONNECT_TIMEOUT{30};
inline constexpr std::chrono::seconds HTTP_STALL_TIMEOUT{120};  // under 1 byte/s for this long
// The most an answer's body may hold: the transfer stops there and the answer is an error.
inline constexpr std::size_t HTTP_MAX_ANSWER_BYTES = std::size_t{64} << 20;

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpRequest {
  std::string method = "GET";  // GET, POST or DELETE
  std::string url;
  std::vector<HttpHeader> headers;
  std::optional<std::string> body;
};

struct HttpResponse {
  int status = 0;
  std::string body;
  // Set when the answer's status arrived but its body could not be read to the end, or was
  // longer than the client's limit.
  std::optional<HttpError> body_error;
};

class HttpClient {
 public:
  // A client that sends these headers with every request and takes answer bodies of at most
  // max_answer_bytes; fails when curl cannot be set up. It trusts the compiled-in public roots,
  // or these PEM roots instead (a test's private CA).
  static Result<HttpClient, HttpError> create(std::vector<HttpHeader> default_headers = {},
                                              std::size_t max_answer_bytes = HTTP_MAX_ANSWER_BYTES,
                                              std::optional<std::string> trusted_roots = std::nullopt);

  // One request; the error when it could not be sent or no answer arrived. Requests of one
  // client run one after the other.
  boost::asio::awaitable<Result<HttpResponse, HttpError>> send(HttpRequest request) const;

  const std::vector<HttpHeader>& default_headers() const;

  struct Impl;

 private:
  explicit HttpClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace velmor_tunnel::app

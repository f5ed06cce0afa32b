#pragma once
// A name lookup that its caller can stop waiting for. getaddrinfo cannot be interrupted once it
// runs, and Asio's resolver reports a cancel only when the call returns: some 30 s with a
// nameserver that never answers, longer than a dial may take. Here the wait ends at once on
// cancel() or on the operation's cancellation; the lookup runs on to its end on its own thread
// and its late result is dropped.

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace velmor_tunnel::dial {

using Endpoints = boost::asio::ip::tcp::resolver::results_type;
using LookupResult = std::pair<boost::system::error_code, Endpoints>;

// A blocking lookup of a host and a service (a port number as text). It runs on a lookup thread
// and may outlive the dial that started it, so it must own whatever it uses. Tests bring their
// own; empty means system_lookup.
using BlockingLookup = std::function<LookupResult(const std::string& host, const std::string& service)>;

// The system resolver (getaddrinfo, with the flags Asio's own resolver uses).
LookupResult system_lookup(const std::string& host, const std::string& service);

namespace detail {
struct PendingLookup;
}

// Used on the thread of its executor, as Asio's tcp::resolver is, with the same async_resolve.
class Resolver {
 public:
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code, Endpoints)>;

  explicit Resolver(boost::asio::any_io_executor ex, BlockingLookup lookup = {});
  // Cancels what is pending.
  ~Resolver();
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // Completes with the lookup's error and addresses, or with operation_aborted at once when
  // cancel() or a cancellation of the operation comes first.
  template <class Token>
  auto async_resolve(std::string host, std::string service, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, Endpoints)>(
        [this](Handler handler, std::string h, std::string s) { start(std::move(handler), std::move(h), std::move(s)); },
        token, std::move(host), std::move(service));
  }

  // Every pending resolve completes at once with operation_aborted.
  void cancel();

 private:
  void start(Handler handler, std::string host, std::string service);

  boost::asio::any_io_executor ex_;
  BlockingLookup lookup_;
  std::vector<std::weak_ptr<detail::PendingLookup>> pending_;
};

}  // namespace velmor_tunnel::dial

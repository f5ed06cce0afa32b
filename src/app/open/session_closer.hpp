#pragma once
// The one deletion of the session an `open` run creates. It is armed before the creation request
// is sent: until the stop token takes Ctrl-C over, a Ctrl-C still ends the process as the
// console's default would (killed by SIGINT), but first learns the session from the answer and
// deletes it, as nobody could delete it later. The flow's own close and that one share a single
// deletion request.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app/platform/calls.hpp"
#include "app/platform/created_session.hpp"
#include "app/platform/http_client.hpp"

namespace velmor_tunnel::app {

class SessionCloser {
 public:
  // session: where the session is to be created; its ids come with created().
  SessionCloser(boost::asio::any_io_executor ex, HttpClient client, SessionKey session);
  ~SessionCloser() { release(); }
  SessionCloser(const SessionCloser&) = delete;
  SessionCloser& operator=(const SessionCloser&) = delete;

  // The creation's outcome: the ids of the session it made, or none. When a Ctrl-C came first it
  // never completes: that Ctrl-C's close ends the process, and the flow must not go on meanwhile.
  boost::asio::awaitable<void> created(std::optional<SessionIds> ids);

  // Deletes the created session, if any, once for the whole run; a Ctrl-C meanwhile waits for
  // this deletion instead of sending its own.
  boost::asio::awaitable<void> close();

  // Gives SIGINT back (to the stop token, when one is registered by now). Never completes when a
  // Ctrl-C came first, as created().
  boost::asio::awaitable<void> hand_back();

  struct State;

 private:
  bool release();
  std::shared_ptr<State> s_;
};

}  // namespace velmor_tunnel::app

#pragma once
// The fake platform APIs of the development platform: control API, data API and the OAuth2
// token endpoint, scriptable by tests, recording the requests they get.

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace devplatform {

struct HttpRequest {
  std::string method;
  std::string target;  // path and query as received
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;
};

struct HttpResponse {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
};

class FakeApi {
 public:
  // relay_ws_url: the relay URL that session creation answers with (e.g. "ws://127.0.0.1:PORT/relay").
  explicit FakeApi(std::string relay_ws_url);
  ~FakeApi();
  // Serves one plain HTTP request (anything that is not a WebSocket upgrade). Thread-safe.
  HttpResponse handle(const HttpRequest& req);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace devplatform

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

// Routes: GET /devices/?search=..  GET /devices/{id}/  POST /oauth2/token, and under /api:
// GET /agents/{id}/channels/tunnels/aggregate, POST /agents/{id}/tunnels,
// POST and DELETE /agents/{id}/tunnels/{tid}/sessions[/{sid}].
// Test controls: POST /_api/reset; PUT /_api/devices (array of records); PUT /_api/tunnels/{id}
// (object keyed by tunnel id); PUT /_api/session-template (members of later session answers);
// PUT /_api/answer ({"method","path","status","body"}: a fixed answer from then on);
// GET /_api/requests (method, path, query, headers, body of each request); GET /_api/sessions.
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

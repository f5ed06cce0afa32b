#include "fake_api.hpp"

namespace devplatform {

struct FakeApi::State {
  std::string relay_ws_url;
};

FakeApi::FakeApi(std::string relay_ws_url) : state_(std::make_unique<State>(State{std::move(relay_ws_url)})) {}
FakeApi::~FakeApi() = default;

HttpResponse FakeApi::handle(const HttpRequest&) {
  return HttpResponse{404, "application/json", R"({"error":"not found"})"};
}

}  // namespace devplatform

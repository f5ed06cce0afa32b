#pragma once
// The fake platform APIs behind a loopback HTTP/1.1 server on its own thread, for tests that
// send real requests through the program's HTTP client.

#include <chrono>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "devplatform/fake_api.hpp"

namespace velmor_tunnel::testing {

class FakePlatform {
 public:
  explicit FakePlatform(std::string relay_ws_url = "ws://127.0.0.1:9/relay");
  ~FakePlatform();

  // "http://127.0.0.1:PORT"
  const std::string& base_url() const;
  std::string data_url() const { return base_url() + "/api"; }

  // Scripting requests handled in-process (PUT /_api/devices, ...); the body is JSON text.
  devplatform::HttpResponse control(std::string method, std::string target, std::string body = {});
  void seed_devices(const nlohmann::json& devices);
  void seed_tunnels(const std::string& device_id, const nlohmann::json& tunnels);
  void answer(const std::string& method, const std::string& path, int status, std::string body);
  // Requests whose path is `path` are answered only after `delay` (others meanwhile go on).
  void delay(const std::string& path, std::chrono::milliseconds delay);
  // The recorded platform requests: method, path, query, headers ([name, value] pairs), body.
  nlohmann::json requests();
  nlohmann::json sessions();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A server that answers every connection with the same raw bytes and closes it.
class RawHttpServer {
 public:
  explicit RawHttpServer(std::string reply);
  ~RawHttpServer();
  const std::string& base_url() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmor_tunnel::testing

#pragma once

#include <string>

namespace velmor_tunnel::app {

// What a subcommand needs to talk to the platform: the two API bases and the bearer token.
struct Credentials {
  std::string data_url;
  std::string control_url;
  std::string token;
};

}  // namespace velmor_tunnel::app

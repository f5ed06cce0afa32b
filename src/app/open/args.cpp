/*
 * Gives each tunnel mode its text name; an out-of-range value falls back to "cli".
 */
#include "app/open/args.hpp"

namespace velmor_tunnel::app {

std::string_view to_string(TunnelMode m) noexcept {
  switch (m) {
    case TunnelMode::public_: return "public";
    case TunnelMode::cli: return "cli";
    case TunnelMode::http: return "http";
  }
  return "cli";
}

}  // namespace velmor_tunnel::app

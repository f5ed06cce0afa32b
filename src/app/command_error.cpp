#include "app/command_error.hpp"

namespace velmor_tunnel::app {

std::string CommandError::display() const {
  return std::visit(
      [](const auto& e) -> std::string {
        if constexpr (std::is_same_v<std::decay_t<decltype(e)>, Text>) {
          return e.text;
        } else {
          return e.display();
        }
      },
      v_);
}

const ErrorSource* CommandError::source() const {
  return std::visit(
      [](const auto& e) -> const ErrorSource* {
        if constexpr (std::is_same_v<std::decay_t<decltype(e)>, Text>) {
          return nullptr;
        } else {
          return &e;
        }
      },
      v_);
}

}  // namespace velmor_tunnel::app

#pragma once
// The common shape of the library's errors: a display text and an optional source, so that a
// caller can walk the chain of causes.

#include <string>

namespace velmor_tunnel {

class ErrorSource {
 public:
  virtual ~ErrorSource() = default;
  virtual std::string display() const = 0;
  // The wrapped lower-level error, or nullptr.
  virtual const ErrorSource* source() const { return nullptr; }
};

}  // namespace velmor_tunnel

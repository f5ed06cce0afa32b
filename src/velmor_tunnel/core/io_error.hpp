#pragma once

#include <string>

#include <boost/system/error_code.hpp>

#include "velmor_tunnel/core/error_chain.hpp"
#include "velmor_tunnel/core/result.hpp"

namespace velmor_tunnel {

// A non-blocking call that found nothing to do now (EAGAIN): not a failure, a reason to wait.
bool would_block(const boost::system::error_code& ec) noexcept;

enum class IoErrorKind {
  timed_out,
  unexpected_eof,
  write_zero,
  connection_reset,
  connection_refused,
  not_found,
  broken_pipe,
  other,
};

// An I/O failure. One the library makes itself from a kind and a text displays exactly that
// text; one that comes from the system carries its error code and displays the system's text.
class IoError final : public ErrorSource {
 public:
  IoError() = default;
  static IoError make(IoErrorKind kind, std::string text);
  static IoError from_system(const boost::system::error_code& ec);
  // A system error whose display is prefixed, keeping its kind (e.g. "127.0.0.1:22: " + text).
  static IoError with_text(IoErrorKind kind, std::string text, boost::system::error_code ec);

  IoErrorKind kind() const noexcept { return kind_; }
  const boost::system::error_code& code() const noexcept { return code_; }
  std::string display() const override { return text_; }

 private:
  IoErrorKind kind_ = IoErrorKind::other;
  std::string text_;
  boost::system::error_code code_;
};

IoErrorKind io_kind_of(const boost::system::error_code& ec);

template <class T>
using IoResult = Result<T, IoError>;

}  // namespace velmor_tunnel

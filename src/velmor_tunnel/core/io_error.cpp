/*
 * Builds IoError values in three ways: from a kind and text the library picks, from a system error
 * code whose kind io_kind_of classifies, or from an explicit kind, text and code together.
 */
#include "velmor_tunnel/core/io_error.hpp"

#include <boost/asio/error.hpp>

namespace velmor_tunnel {

IoError IoError::make(IoErrorKind kind, std::string text) {
  IoError e;
  e.kind_ = kind;
  e.text_ = std::move(text);
  return e;
}

IoError IoError::from_system(const boost::system::error_code& ec) {
  IoError e;
  e.kind_ = io_kind_of(ec);
  e.text_ = ec.message();
  e.code_ = ec;
  return e;
}

IoError IoError::with_text(IoErrorKind kind, std::string text, boost::system::error_code ec) {
  IoError e;
  e.kind_ = kind;
  e.text_ = std::move(text);
  e.code_ = ec;
  return e;
}

IoErrorKind io_kind_of(const boost::system::error_code& ec) {
  namespace err = boost::asio::error;
  if (ec == err::timed_out) return IoErrorKind::timed_out;
  if (ec == err::eof) return IoErrorKind::unexpected_eof;
  if (ec == err::connection_reset) return IoErrorKind::connection_reset;
  if (ec == err::connection_refused) return IoErrorKind::connection_refused;
  if (ec == err::broken_pipe) return IoErrorKind::broken_pipe;
  // Both resolver failures, the lasting one and the try-again one, map to not_found.
  if (ec == err::host_not_found || ec == err::host_not_found_try_again) return IoErrorKind::not_found;
  // Any code not matched above, a zero code included, becomes other.
  return IoErrorKind::other;
}

bool would_block(const boost::system::error_code& ec) noexcept {
  return ec == boost::asio::error::would_block || ec == boost::asio::error::try_again;
}

}  // namespace velmor_tunnel

#pragma once

#include <string>

#include "velmor_tunnel/core/text_error.hpp"

namespace velmor_tunnel::app {

// A failure of the HTTP client: the request could not be sent, no answer arrived, or the
// answer's body could not be read. The text never holds the request's query or headers, which
// may carry tokens.
using HttpError = TextError<struct HttpErrorTag>;

}  // namespace velmor_tunnel::app

#pragma once

#include <string>

namespace velmor_tunnel::app {

// "404 Not Found"; a code without a standard reason phrase: "599 <unknown status code>".
std::string status_text(int status);

}  // namespace velmor_tunnel::app

#pragma once
// Building request URLs: query pairs in the form encoding, ids as single path segments.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmor_tunnel::app {

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// application/x-www-form-urlencoded: space becomes "+", letters, digits and "*-._" stay, every
// other byte is percent-encoded.
std::string form_encode(std::string_view s);
// "name=value&..." in the given order.
std::string form_encode(const QueryPairs& pairs);

// An id as one path segment: unreserved characters stay, everything else is percent-encoded,
// and the segments "." and ".." are encoded whole so they cannot climb the path.
std::string path_segment(std::string_view id);

// The URL without userinfo, query and fragment: what an error text may show.
std::string url_for_display(std::string_view url);

// A base URL as given, less the slashes at its end, so that a path can be appended.
std::string without_trailing_slashes(std::string url);

}  // namespace velmor_tunnel::app

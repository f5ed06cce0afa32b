/*
 * Encodes text for request URLs and trims URLs for display. form_encode escapes bytes in the form
 * encoding and joins query pairs with "&". path_segment encodes an id so that it stays one
 * segment. url_for_display and without_trailing_slashes work on whole URL strings.
 */
#include "app/platform/url_text.hpp"

namespace velmor_tunnel::app {
namespace {

// Upper-case hexadecimal digits, so byte 0x2F is written "%2F".
constexpr char HEX[] = "0123456789ABCDEF";

bool is_alnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Each byte is encoded on its own, so a multi-byte UTF-8 character becomes several escapes: "é" is
// written "%C3%A9".
void percent_encode(std::string& out, unsigned char c) {
  out += '%';
  out += HEX[c >> 4];
  out += HEX[c & 0xF];
}

}  // namespace

std::string form_encode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (is_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      percent_encode(out, c);
    }
  }
  return out;
}

std::string form_encode(const QueryPairs& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    out += form_encode(name);
    out += '=';
    out += form_encode(value);
  }
  return out;
}

std::string path_segment(std::string_view id) {
  std::string out;
  // Only an id that is exactly "." or ".." is escaped, as "%2E" or "%2E%2E". The dots inside a
  // longer id such as "a.b" stay.
  const bool dots_only = id == "." || id == "..";
  for (unsigned char c : id) {
    if (!dots_only && (is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~')) {
      out += static_cast<char>(c);
    } else {
      percent_encode(out, c);
    }
  }
  return out;
}

std::string url_for_display(std::string_view url) {
  // Query and fragment are cut first, so an "@" after "?" or "#" cannot be taken for userinfo.
  url = url.substr(0, url.find_first_of("?#"));
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const std::size_t host_start = scheme_end + 3;
  const std::size_t path_start = url.find('/', host_start);
  const std::size_t at = url.substr(0, path_start).rfind('@');
  // An "@" that lies before the host start is not userinfo, so the URL is kept as it is.
  if (at == std::string_view::npos || at < host_start) return std::string(url);
  return std::string(url.substr(0, host_start)) + std::string(url.substr(at + 1));
}

std::string without_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace velmor_tunnel::app

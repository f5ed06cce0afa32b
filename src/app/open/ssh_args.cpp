/*
 * Splits an ssh argument list into its leading options and the rest, builds the destination and
 * the copy-and-paste hint for an SSH tunnel, quotes words for a POSIX shell, and turns an expiry
 * into minutes left. ssh_hint relies on refused_ssh_destination and shell_word, so a hint never
 * shows a destination that begins with "-" and always shows it as one shell word.
 */
#include "app/open/ssh_args.hpp"

#include <algorithm>

namespace velmor_tunnel::app {

// Options end at the first word that is empty, does not begin with '-', or is exactly "-"; that
// word and everything after it go to rest. Only two-character words consume the next word, so "-p
// 2222 host ls" gives options {-p, 2222} and rest {host, ls}, while "-p2222" stays one word. A
// value-taking option that is the last word is kept alone.
SplitSshArgs split_ssh_args(const std::vector<std::string>& words) {
  SplitSshArgs out;
  std::size_t i = 0;
  while (i < words.size()) {
    const std::string& w = words[i];
    if (w.empty() || w[0] != '-' || w == "-") break;
    out.options.push_back(w);
    const bool takes_value = w.size() == 2 && SSH_OPTIONS_WITH_VALUE.find(w[1]) != std::string_view::npos;
    if (takes_value && i + 1 < words.size()) {
      out.options.push_back(words[i + 1]);
      i += 2;
    } else {
      i += 1;
    }
  }
  out.rest.assign(words.begin() + static_cast<std::ptrdiff_t>(i), words.end());
  return out;
}

std::optional<std::string> ssh_destination(const TunnelDef& tunnel) {
  if (!tunnel.is_ssh()) return std::nullopt;
  if (tunnel.username && !tunnel.username->empty()) return *tunnel.username + "@localhost";
  return "localhost";
}

std::string ssh_host_or_localhost(const std::optional<std::string>& destination) {
  return destination.value_or("localhost");
}

std::optional<std::string> refused_ssh_destination(std::string_view destination) {
  if (!destination.starts_with("-")) return std::nullopt;
  return "the destination \"" + std::string(destination) + "\" begins with \"-\"";
}

std::optional<std::string> ssh_hint(const std::optional<std::string>& destination, std::uint16_t local_port) {
  if (!destination || refused_ssh_destination(*destination)) return std::nullopt;
  return "ssh -p " + std::to_string(local_port) + " " + shell_word(*destination);
}

std::string shell_word(std::string_view text) {
  const auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '@' || c == '-';
  };
  // An empty text falls through to quoting and becomes '', so it still counts as one word.
  if (!text.empty() && std::all_of(text.begin(), text.end(), plain)) return std::string(text);
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// Both divisions round down: an expiry of 1000119999 ms is 1000119 s, and with now at 1000000 s
// that leaves 119 s, so 1 minute. Comparing before subtracting keeps the unsigned difference from
// wrapping.
std::uint64_t minutes_left(std::uint64_t expires_at_ms, std::uint64_t now_secs) {
  const std::uint64_t expires_secs = expires_at_ms / 1000;
  return expires_secs > now_secs ? (expires_secs - now_secs) / 60 : 0;
}

std::string minutes_left_suffix(std::optional<std::uint64_t> minutes) {
  return minutes ? " for " + std::to_string(*minutes) + " min" : std::string();
}

}  // namespace velmor_tunnel::app

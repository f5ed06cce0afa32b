/*
 * Stores converted argument values by id and keeps at most one chosen subcommand on the heap,
 * which lets an ArgMatches hold another ArgMatches.
 */
#include "app/cli/matches.hpp"

namespace velmor_tunnel::app {

std::string_view value_type_name(const CliValue& v) noexcept {
  // The names follow CliValue's alternative order, so index() picks the matching name.
  static constexpr std::string_view names[] = {"text", "unsigned 64-bit", "unsigned 16-bit", "flag",
                                               "socket address", "Protocol", "TunnelMode"};
  return names[v.index()];
}

void ArgMatches::insert(std::string id, std::vector<CliValue> values) {
  // A repeated id replaces the earlier values.
  args_[std::move(id)] = std::move(values);
}

bool ArgMatches::contains(std::string_view id) const { return args_.find(id) != args_.end(); }

void ArgMatches::set_subcommand(std::string name, ArgMatches matches) {
  subcommand_ = std::make_unique<std::pair<std::string, ArgMatches>>(std::move(name), std::move(matches));
}

std::optional<std::pair<std::string, ArgMatches>> ArgMatches::take_subcommand() {
  if (!subcommand_) return std::nullopt;
  // Because the pointer is reset after the move, a second call yields nothing.
  auto out = std::move(*subcommand_);
  subcommand_.reset();
  return out;
}

}  // namespace velmor_tunnel::app

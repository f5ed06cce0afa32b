#pragma once
// The parse result that the readers take values out of: per subcommand a map from argument id
// to the argument's already converted values, and the chosen subcommand of the top level.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "app/open/args.hpp"
#include "velmor_tunnel/proto/msg/messages.hpp"
#include "velmor_tunnel/core/result.hpp"

namespace velmor_tunnel::app {

using SocketAddr = boost::asio::ip::tcp::endpoint;
using CliValue = std::variant<std::string, std::uint64_t, std::uint16_t, bool, SocketAddr,
                              proto::msg::Protocol, TunnelMode>;

// An entry holds values of another type than the one asked for: the definition and a reader
// disagree.
struct Mismatch {
  std::string id;
  std::string description;
};

std::string_view value_type_name(const CliValue& v) noexcept;

class ArgMatches {
 public:
  ArgMatches() = default;
  ArgMatches(ArgMatches&&) noexcept = default;
  ArgMatches& operator=(ArgMatches&&) noexcept = default;

  void insert(std::string id, std::vector<CliValue> values);
  bool contains(std::string_view id) const;

  void set_subcommand(std::string name, ArgMatches matches);
  // The chosen subcommand's name and parse result, moved out; nothing when there is none.
  std::optional<std::pair<std::string, ArgMatches>> take_subcommand();

  // Takes the entry's single value out; nothing when there is no entry. On a mismatch the entry
  // stays where it is.
  template <class T>
  Result<std::optional<T>, Mismatch> take_one(std::string_view id);
  // Takes all of the entry's values out, in command-line order.
  template <class T>
  Result<std::optional<std::vector<T>>, Mismatch> take_all(std::string_view id);

 private:
  template <class T>
  std::optional<Mismatch> check_types(std::string_view id, const std::vector<CliValue>& values) const;

  std::map<std::string, std::vector<CliValue>, std::less<>> args_;
  std::unique_ptr<std::pair<std::string, ArgMatches>> subcommand_;
};

template <class T>
std::optional<Mismatch> ArgMatches::check_types(std::string_view id, const std::vector<CliValue>& values) const {
  for (const auto& v : values) {
    if (!std::holds_alternative<T>(v)) {
      return Mismatch{std::string(id), "the entry holds a value of type " + std::string(value_type_name(v)) +
                                           ", not " + std::string(value_type_name(CliValue(T{})))};
    }
  }
  return std::nullopt;
}

template <class T>
Result<std::optional<T>, Mismatch> ArgMatches::take_one(std::string_view id) {
  auto it = args_.find(id);
  if (it == args_.end() || it->second.empty()) return std::optional<T>{};
  if (auto m = check_types<T>(id, it->second)) return unexpected(std::move(*m));
  T value = std::get<T>(std::move(it->second.front()));
  args_.erase(it);
  return std::optional<T>(std::move(value));
}

template <class T>
Result<std::optional<std::vector<T>>, Mismatch> ArgMatches::take_all(std::string_view id) {
  auto it = args_.find(id);
  if (it == args_.end()) return std::optional<std::vector<T>>{};
  if (auto m = check_types<T>(id, it->second)) return unexpected(std::move(*m));
  std::vector<T> out;
  out.reserve(it->second.size());
  for (auto& v : it->second) out.push_back(std::get<T>(std::move(v)));
  args_.erase(it);
  return std::optional<std::vector<T>>(std::move(out));
}

}  // namespace velmor_tunnel::app

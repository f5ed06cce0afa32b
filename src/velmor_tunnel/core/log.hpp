#pragma once
// The library's logging facade: events with a level, a target, a message and ordered named
// fields. A process-wide sink is installed once; an event is tested against the sink's filter
// before any of its parts is formatted (VT_LOG evaluates its arguments only when enabled).

#include <concepts>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace velmor_tunnel::log {

enum class Level { trace, debug, info, warn, error };

struct Field {
  std::string name;
  std::string value;  // the display text
};

struct Event {
  Level level;
  std::string_view target;
  std::string message;
  std::vector<Field> fields;  // in the order of the call site, after the message
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool enabled(Level level, std::string_view target) const noexcept = 0;
  // Called from any thread; must write the event in one piece.
  virtual void write(const Event& event) = 0;
};

// Installs the process-wide sink. Fails (returns false) when one is already installed.
bool install(std::shared_ptr<Sink> sink);
// The installed sink, or nullptr.
Sink* installed() noexcept;

bool enabled(Level level, std::string_view target) noexcept;
void emit(Event event);

template <class T>
std::string display(const T& v) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string(std::string_view(v));
  } else if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    return std::to_string(v);
  } else if constexpr (requires { v.display(); }) {
    return v.display();
  } else {
    std::ostringstream os;
    os << v;
    return os.str();
  }
}

template <class T>
Field field(std::string name, const T& value) {
  return Field{std::move(name), display(value)};
}

inline constexpr std::string_view TARGET_MUX = "velmor_tunnel::mux";
inline constexpr std::string_view TARGET_CLIENT = "velmor_tunnel::client";
inline constexpr std::string_view TARGET_DEVICE = "velmor_tunnel::device";

}  // namespace velmor_tunnel::log

// VT_LOG(level, target, message, field("peer", addr), ...): the message and the fields are
// evaluated only when the event passes the installed sink's filter.
#define VT_LOG(level, target, message, ...)                                                     \
  do {                                                                                          \
    if (::velmor_tunnel::log::enabled((level), (target))) {                                     \
      ::velmor_tunnel::log::emit(::velmor_tunnel::log::Event{                                   \
          (level), (target), std::string(message), std::vector<::velmor_tunnel::log::Field>{__VA_ARGS__}}); \
    }                                                                                           \
  } while (0)

/*
 * Builds the two texts of a CommandError and exposes the wrapped error: a plain text joins its
 * list lines itself, while every other alternative supplies its own display().
 */
#include "app/command_error.hpp"

#include "app/text/escape_controls.hpp"

namespace velmor_tunnel::app {

namespace {

template <class Piece>
std::string joined(const std::string& text, const std::optional<std::vector<std::string>>& lines, Piece piece) {
  // piece is applied to the head text and to each line separately, so the line feeds added here
  // never pass through it; text "x" with lines {"a","b"} gives "x\na\nb", and an empty but present
  // list still adds one trailing line feed.
  std::string out = piece(text);
  if (!lines) return out;
  out += '\n';
  for (std::size_t i = 0; i < lines->size(); ++i) {
    if (i > 0) out += '\n';
    out += piece((*lines)[i]);
  }
  return out;
}

}  // namespace

std::string CommandError::display() const {
  return std::visit(
      [](const auto& e) -> std::string {
        if constexpr (std::is_same_v<std::decay_t<decltype(e)>, Text>) {
          return joined(e.text, e.lines, [](const std::string& s) { return s; });
        } else {
          return e.display();
        }
      },
      v_);
}

std::string CommandError::terminal_text() const {
  if (const auto* t = std::get_if<Text>(&v_)) {
    return joined(t->text, t->lines, [](const std::string& s) { return escape_controls(s); });
  }
  return escape_controls(display());
}

const ErrorSource* CommandError::source() const {
  return std::visit(
      [](const auto& e) -> const ErrorSource* {
        if constexpr (std::is_same_v<std::decay_t<decltype(e)>, Text>) {
          return nullptr;
        } else {
          return &e;
        }
      },
      v_);
}

}  // namespace velmor_tunnel::app

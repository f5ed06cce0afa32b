#include <gtest/gtest.h>

#include <string>

#include "app/command_error.hpp"
#include "app/text/escape_controls.hpp"

using velmor_tunnel::TunnelError;
using velmor_tunnel::app::CommandError;
using velmor_tunnel::app::escape_controls;

namespace {

TEST(EscapeControls, Table) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      // Plain text, UTF-8 beyond the C1 range and the backslash stay as they are.
      {"", ""},
      {"relay refused: no way", "relay refused: no way"},
      {"caf\xc3\xa9 \xc2\xa0 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xc2\xa0 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"C:\\dir \\x1b", "C:\\dir \\x1b"},
      {"a\tb", "a\tb"},
      // SGR, erase display, OSC window title and OSC 52 clipboard.
      {"no \x1b[31mred\x1b[0m way", "no \\x1b[31mred\\x1b[0m way"},
      {"bye \x1b[2J\x1b]0;owned\x07", "bye \\x1b[2J\\x1b]0;owned\\x07"},
      {"\x1b]52;c;aGk=\x1b\\", "\\x1b]52;c;aGk=\\x1b\\"},
      // Every other C0 control, line breaks included, and DEL.
      {"a\rb\nc", "a\\x0db\\x0ac"},
      {std::string("n\0ul", 4), "n\\x00ul"},
      {"\x01\x08\x0b\x0c\x1f\x7f", "\\x01\\x08\\x0b\\x0c\\x1f\\x7f"},
      // C1 controls as UTF-8 code points.
      {"\xc2\x80 \xc2\x9b" "1m \xc2\x9d" "0;t\xc2\x9c \xc2\x9f", "\\u{80} \\u{9b}1m \\u{9d}0;t\\u{9c} \\u{9f}"},
      // Bytes outside any valid sequence, each shown as itself: a lone 0x9b is CSI to an 8-bit terminal.
      {"\x9b" "31m", "\\x9b31m"},
      {"a\xff" "b", "a\\xffb"},
      {"\xc0\xaf", "\\xc0\\xaf"},           // overlong
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},  // surrogate
      {"\xe2\x82", "\\xe2\\x82"},           // cut off at the end
      {"\xe2\x82x", "\\xe2\\x82x"},
      {"\xc2", "\\xc2"},
      {"\xc2\x1b", "\\xc2\\x1b"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_controls(c.in), c.out) << c.in;
}

// The error line's text: every part escaped, line feeds included, but the breaks before the
// lines of a list; the display text itself stays as it was.
TEST(EscapeControls, ErrorTerminalText) {
  struct Case {
    CommandError e;
    std::string display;
    std::string terminal;
  };
  const Case cases[] = {
      {CommandError::text("plain"), "plain", "plain"},
      {CommandError::text("a\x1b[2Jb\nc"), "a\x1b[2Jb\nc", "a\\x1b[2Jb\\x0ac"},
      {TunnelError::refused("no \x1b[31mred\x1b[0m way"), "relay refused: no \x1b[31mred\x1b[0m way",
       "relay refused: no \\x1b[31mred\\x1b[0m way"},
      {CommandError::with_lines("it has:", {"  web (t1, tcp port 80)", "  w\neb\x07 (t2, tcp port 81)"}),
       "it has:\n  web (t1, tcp port 80)\n  w\neb\x07 (t2, tcp port 81)",
       "it has:\n  web (t1, tcp port 80)\n  w\\x0aeb\\x07 (t2, tcp port 81)"},
      {CommandError::with_lines("it has:", {}), "it has:\n", "it has:\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.display(), c.display);
    EXPECT_EQ(c.e.terminal_text(), c.terminal);
  }
}

}  // namespace

#pragma once
// Texts from outside (relay reasons, API answers, names, profile values) on their way to the
// terminal: control characters shown as escapes, so that none can move the cursor, clear the
// screen, set the window title or write the clipboard.

#include <string>
#include <string_view>

namespace velmor_tunnel::app {

// Every C0 control but tab (line feed and carriage return included), DEL and every byte that is
// not part of a valid UTF-8 sequence as "\x" and the byte in two lower-case hexadecimal digits
// ("\x1b"); the C1 controls U+0080..U+009F as "\u{" and the code point in hexadecimal and "}"
// ("\u{9b}"), since a terminal may take those two bytes, like a lone 0x9b, for CSI. Everything
// else, the backslash included, stays as it is: a text without controls comes out unchanged.
std::string escape_controls(std::string_view text);

}  // namespace velmor_tunnel::app

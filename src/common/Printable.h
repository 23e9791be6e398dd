#pragma once
// Text from a list, a page or a browser as a terminal or a report may show it: a
// control character there would move the cursor, clear the screen or split a row.
#include <string>
#include <string_view>

namespace tarvelo {

// Whether the byte is a control character: below 0x20, or DEL.
inline bool IsControl(unsigned char byte) { return byte < 0x20 || byte == 0x7f; }

// The text with each control character written as \xHH (ESC as \x1b); every other
// byte, UTF-8 included, as it is.
std::string Printable(std::string_view text);

// The name a message gives a control character: "\x1b (ESC)".
std::string ControlName(unsigned char byte);

}  // namespace tarvelo

/*
 * Makes control characters visible in messages, as hexadecimal escapes; other bytes pass
 * unchanged.
 */
#include "common/Printable.h"

#include <cstdio>

namespace tarvelo {

std::string Printable(std::string_view text) {
    std::string shown;
    shown.reserve(text.size());
    for (const char c : text) {
        if (!IsControl(static_cast<unsigned char>(c))) {
            shown += c;
            continue;
        }
        // Room for a backslash, an x, two digits and the closing NUL.
        char escaped[5];
        // The cast keeps a negative char from printing as more than two digits.
        std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(c));
        shown += escaped;
    }
    return shown;
}

std::string ControlName(unsigned char byte) {
    static const char* const kNames[32] = {"NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL",
                                           "BS",  "TAB", "LF",  "VT",  "FF",  "CR",  "SO",  "SI",
                                           "DLE", "DC1", "DC2", "DC3", "DC4", "NAK", "SYN", "ETB",
                                           "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US"};
    // The table covers 0 to 31, so 27 gives ESC; 127 is handled apart.
    const std::string name = byte == 0x7f ? "DEL" : byte < 32 ? kNames[byte] : "";
    return Printable(std::string_view(reinterpret_cast<const char*>(&byte), 1)) + " (" + name + ")";
}

}  // namespace tarvelo

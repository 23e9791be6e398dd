#pragma once
// Integer text as the command line and the settings give it: decimal with an
// optional sign, or hexadecimal after "$", "x", "X", "0x" or "0X".
#include <cstdint>
#include <string>

namespace tarvelo {

// Throws EConvertError("'<text>' is not a valid integer value") on failure.
int32_t StrToInt(const std::string& text);

// Same rule as StrToInt; on failure returns false and leaves out unchanged.
bool TryStrToInt(const std::string& text, int32_t& out);

}  // namespace tarvelo

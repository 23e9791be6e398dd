// The integer text conversion against a slow but obvious reading of the same rule.
#include "common/Errors.h"
#include "common/IntText.h"

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

namespace {

// Reads each fuzz input twice, through tarvelo::TryStrToInt and StrToInt and through a plain
// digit-by-digit Reference, and aborts when the two readings differ. Reference skips leading
// spaces, takes hex after $, x, X, 0x or 0X and signed decimal otherwise, and gives nullopt for
// text that is no 32-bit integer. The entry point compares success, then the value, then the
// exception's message for refused text.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<int32_t> Reference(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && text[i] == ' ') ++i;
    std::string rest = text.substr(i);
    size_t prefix = 0;
    if (!rest.empty() && (rest[0] == '$' || rest[0] == 'x' || rest[0] == 'X')) prefix = 1;
    else if (rest.size() >= 2 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'X')) prefix = 2;
    if (prefix) {
        std::string digits = rest.substr(prefix);
        if (digits.empty()) return std::nullopt;
        uint64_t value = 0;
        for (char c : digits) {
            if (HexDigit(c) < 0) return std::nullopt;
            value = value * 16 + uint64_t(HexDigit(c));
            // Checked after each digit, so value is at most 0xFFFFFFFF before the next
            // multiplication and 64 bits cannot overflow, however long the text.
            if (value > 0xFFFFFFFFull) return std::nullopt;
        }
        // Hex fills all 32 bits, so $FFFFFFFF reads as -1.
        return int32_t(uint32_t(value));
    }
    bool negative = false;
    if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
        negative = rest[0] == '-';
        rest = rest.substr(1);
    }
    if (rest.empty()) return std::nullopt;
    int64_t value = 0;
    for (char c : rest) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
        // Lets 2147483648 through because -2147483648 is valid; the range check after the sign
        // refuses it without a minus.
        if (value > 2147483648LL) return std::nullopt;
    }
    if (negative) value = -value;
    if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
    return int32_t(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::optional<int32_t> want = Reference(text);
    int32_t got = 0;
    const bool ok = tarvelo::TryStrToInt(text, got);
    if (ok != want.has_value() || (ok && got != *want))
        std::abort();
    try {
        if (tarvelo::StrToInt(text) != got || !ok)
            std::abort();
    } catch (const tarvelo::EConvertError& error) {
        // what() is a C string: a NUL in the text ends the message there.
        const std::string message = "'" + text + "' is not a valid integer value";
        if (ok || std::string(error.what()) != message.c_str())
            std::abort();
    }
    return 0;
}

/*
 * Converts text to a 32-bit integer through one shared Parse, which skips leading spaces and picks
 * hexadecimal or decimal by the prefix. The text must be used up to its end, so a trailing space
 * or letter fails. StrToInt turns a failure into an exception, TryStrToInt into false.
 */
#include "common/IntText.h"

#include <cstddef>
#include <optional>

#include "common/Errors.h"

namespace tarvelo {
namespace {

int HexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<int32_t> ParseHex(const std::string& text, size_t pos) {
    if (pos == text.size()) return std::nullopt;  // prefix alone
    uint32_t value = 0;
    int significant = 0;
    for (; pos < text.size(); ++pos) {
        const int digit = HexDigitValue(text[pos]);
        if (digit < 0) return std::nullopt;
        // Leading zeros are free; a ninth significant digit would not fit.
        if (significant > 0 || digit != 0) {
            if (++significant > 8) return std::nullopt;
        }
        // Eight digits of four bits fill value exactly, so no set bit is shifted out.
        value = (value << 4) | static_cast<uint32_t>(digit);
    }
    // A 32-bit pattern: 80000000..FFFFFFFF wrap to negative (defined in C++20).
    return static_cast<int32_t>(value);
}

// Reads text[pos] at once, so pos must be inside the text; Parse has ruled out an empty rest.
std::optional<int32_t> ParseDecimal(const std::string& text, size_t pos) {
    bool negative = false;
    if (text[pos] == '+' || text[pos] == '-') {
        negative = text[pos] == '-';
        ++pos;
    }
    if (pos == text.size()) return std::nullopt;  // sign alone
    // Checked before each digit so that long texts cannot wrap around.
    int64_t value = 0;
    for (; pos < text.size(); ++pos) {
        const char c = text[pos];
        if (c < '0' || c > '9') return std::nullopt;
        // 214748364 is INT32_MAX / 10, so value can reach 2147483649 at most and a further digit
        // is refused. The range check below settles the last digit: 2147483648 passes only with a
        // minus sign.
        if (value > 214748364) return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (negative) value = -value;
    if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
    return static_cast<int32_t>(value);
}

std::optional<int32_t> Parse(const std::string& text) {
    size_t pos = 0;
    while (pos < text.size() && text[pos] == ' ') ++pos;  // spaces only, no tabs
    if (pos == text.size()) return std::nullopt;
    const char c = text[pos];
    // Only ParseDecimal takes a sign, so "-0x10" fails at its x and "$-1" at its minus.
    if (c == '$' || c == 'x' || c == 'X') return ParseHex(text, pos + 1);
    if (c == '0' && pos + 1 < text.size() &&
        (text[pos + 1] == 'x' || text[pos + 1] == 'X'))
        return ParseHex(text, pos + 2);
    return ParseDecimal(text, pos);
}

}  // namespace

int32_t StrToInt(const std::string& text) {
    const std::optional<int32_t> value = Parse(text);
    if (!value) throw EConvertError("'" + text + "' is not a valid integer value");
    return *value;
}

bool TryStrToInt(const std::string& text, int32_t& out) {
    const std::optional<int32_t> value = Parse(text);
    if (!value) return false;
    out = *value;
    return true;
}

}  // namespace tarvelo

#pragma once
// The quality a JPEG is written at: 90, or what TARVELO_QUALITY (the batch's
// --quality) asks for, 1 to 100 as libjpeg's scale. Read once when the process
// starts, whatever the format; the rest of the run asks JpegQuality().
#include <optional>
#include <string>

namespace tarvelo {

constexpr const char* kQualityVariable = "TARVELO_QUALITY";
constexpr int kDefaultJpegQuality = 90;
constexpr int kMinJpegQuality = 1;
constexpr int kMaxJpegQuality = 100;

// Unset or empty: the default. Decimal digits only (no sign, space or leading zero),
// kMinJpegQuality .. kMaxJpegQuality; nothing for anything else.
std::optional<int> ParseJpegQuality(const char* value);

// "a whole number from 1 to 100": what a value must be, for messages.
std::string JpegQualityRange();

int JpegQuality();
void SetJpegQuality(int quality);

// Sets the quality from TARVELO_QUALITY; what is wrong with its value, or "" when
// there is nothing wrong (a program that gets a message does not start).
std::string ReadJpegQuality();

}  // namespace tarvelo

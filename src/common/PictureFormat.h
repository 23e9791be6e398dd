#pragma once
// The file format captures are written in: BMP, or PNG when TARVELO_FORMAT asks for
// it. Read once when the process starts; the rest of the run asks OutputFormat().
#include <optional>
#include <string>

namespace tarvelo {

enum class PictureFormat { Bmp, Png };

constexpr const char* kFormatVariable = "TARVELO_FORMAT";

// Unset or empty is BMP; "bmp" or "png" in any case; nothing for anything else.
std::optional<PictureFormat> ParsePictureFormat(const char* value);

// "bmp" or "png": the file's extension and the format's name.
const char* FormatExtension(PictureFormat format);

PictureFormat OutputFormat();
void SetOutputFormat(PictureFormat format);

// Sets the output format from TARVELO_FORMAT; what is wrong with its value, or ""
// when there is nothing wrong (a program that gets a message does not start).
std::string ReadOutputFormat();

}  // namespace tarvelo

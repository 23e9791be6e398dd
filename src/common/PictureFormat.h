#pragma once
// The file format captures are written in: a name ending in .bmp or .png (any case)
// says it; for any other name (/dev/stdout, no extension) it is BMP, or PNG when
// TARVELO_FORMAT asks for it. The variable is read once when the process starts.
#include <optional>
#include <string>

namespace tarvelo {

enum class PictureFormat { Bmp, Png };

constexpr const char* kFormatVariable = "TARVELO_FORMAT";

// Unset or empty is BMP; "bmp" or "png" in any case; nothing for anything else.
std::optional<PictureFormat> ParsePictureFormat(const char* value);

// "bmp" or "png": the file's extension and the format's name.
const char* FormatExtension(PictureFormat format);

// The variable's format, for names that do not say one.
PictureFormat OutputFormat();
void SetOutputFormat(PictureFormat format);

// The format a file of that name is written in.
PictureFormat FileFormat(const std::string& fileName);

// Sets the output format from TARVELO_FORMAT; what is wrong with its value, or ""
// when there is nothing wrong (a program that gets a message does not start).
std::string ReadOutputFormat();

}  // namespace tarvelo

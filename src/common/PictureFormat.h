#pragma once
// The file format captures are written in: a name ending in .bmp, .png, .jpg or .jpeg
// (any case) says it; for any other name (/dev/stdout, no extension) it is BMP, or the
// one TARVELO_FORMAT asks for. The variable is read once when the process starts.
#include <optional>
#include <string>

namespace tarvelo {

enum class PictureFormat { Bmp, Png, Jpeg };

constexpr const char* kFormatVariable = "TARVELO_FORMAT";

// Unset or empty is BMP; "bmp", "png", "jpeg" or "jpg" in any case; nothing for anything else.
std::optional<PictureFormat> ParsePictureFormat(const char* value);

// "bmp", "png" or "jpg": the file's extension, and the format's name in the save
// dialog and on the batch's command line.
const char* FormatExtension(PictureFormat format);
// "BMP", "PNG" or "JPEG": the format's name in what a person reads.
const char* FormatName(PictureFormat format);

// The variable's format, for names that do not say one.
PictureFormat OutputFormat();
void SetOutputFormat(PictureFormat format);

// The format a file of that name is written in.
PictureFormat FileFormat(const std::string& fileName);

// Sets the output format from TARVELO_FORMAT; what is wrong with its value, or ""
// when there is nothing wrong (a program that gets a message does not start).
std::string ReadOutputFormat();

}  // namespace tarvelo

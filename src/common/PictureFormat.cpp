#include "common/PictureFormat.h"

#include <cstdlib>
#include <strings.h>

namespace tarvelo {
namespace {
PictureFormat g_format = PictureFormat::Bmp;
}

std::optional<PictureFormat> ParsePictureFormat(const char* value) {
    if (!value || !*value || strcasecmp(value, "bmp") == 0)
        return PictureFormat::Bmp;
    if (strcasecmp(value, "png") == 0)
        return PictureFormat::Png;
    return std::nullopt;
}

const char* FormatExtension(PictureFormat format) { return format == PictureFormat::Png ? "png" : "bmp"; }

PictureFormat OutputFormat() { return g_format; }
void SetOutputFormat(PictureFormat format) { g_format = format; }

PictureFormat FileFormat(const std::string& fileName) {
    const size_t dot = fileName.rfind('.');
    if (dot == std::string::npos || fileName.find('/', dot) != std::string::npos)
        return g_format;
    const char* extension = fileName.c_str() + dot + 1;
    if (strcasecmp(extension, "png") == 0)
        return PictureFormat::Png;
    if (strcasecmp(extension, "bmp") == 0)
        return PictureFormat::Bmp;
    return g_format;
}

std::string ReadOutputFormat() {
    const char* value = std::getenv(kFormatVariable);
    const std::optional<PictureFormat> format = ParsePictureFormat(value);
    if (!format)
        return std::string(kFormatVariable) + " is '" + value + "'; it must be bmp or png (or unset, for bmp)";
    SetOutputFormat(*format);
    return {};
}

}  // namespace tarvelo

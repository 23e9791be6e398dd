/*
 * Decides the format a picture file is written in. FileFormat goes by the name's extension and
 * falls back on g_format. ParsePictureFormat serves both extensions and the environment variable,
 * so the two take the same words.
 */
#include "common/PictureFormat.h"

#include "common/Setting.h"

#include <cstdlib>
#include <strings.h>

namespace tarvelo {
namespace {
PictureFormat g_format = PictureFormat::Bmp;

// The table is indexed by the enum's number, so a new format needs its row at the same position.
struct Names {
    const char* extension;
    const char* name;
};
// In the order of PictureFormat.
constexpr Names kNames[] = {{"bmp", "BMP"}, {"png", "PNG"}, {"jpg", "JPEG"}};
}  // namespace

std::optional<PictureFormat> ParsePictureFormat(const char* value) {
    if (!value || !*value || strcasecmp(value, "bmp") == 0)
        return PictureFormat::Bmp;
    if (strcasecmp(value, "png") == 0)
        return PictureFormat::Png;
    if (strcasecmp(value, "jpeg") == 0 || strcasecmp(value, "jpg") == 0)
        return PictureFormat::Jpeg;
    return std::nullopt;
}

const char* FormatExtension(PictureFormat format) { return kNames[int(format)].extension; }
const char* FormatName(PictureFormat format) { return kNames[int(format)].name; }

PictureFormat OutputFormat() { return g_format; }
void SetOutputFormat(PictureFormat format) { g_format = format; }

PictureFormat FileFormat(const std::string& fileName) {
    const size_t dot = fileName.rfind('.');
    // A slash after the last dot puts the dot in a folder's name: "out.d/page" has no extension.
    if (dot == std::string::npos || fileName.find('/', dot) != std::string::npos)
        return g_format;
    // An extension is a format's name: the variable's values but empty.
    const char* extension = fileName.c_str() + dot + 1;
    // The parser reads empty text as BMP, so a name like "page." must skip it to get the set
    // format.
    const std::optional<PictureFormat> format = *extension ? ParsePictureFormat(extension) : std::nullopt;
    return format.value_or(g_format);
}

std::string ReadOutputFormat() {
    return ReadSetting(kFormatVariable, ParsePictureFormat, SetOutputFormat, "bmp, png or jpeg (or unset, for bmp)");
}

}  // namespace tarvelo

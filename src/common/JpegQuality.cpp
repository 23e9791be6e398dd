/*
 * Checks the text of a JPEG quality and keeps one value for the process, the default until
 * SetJpegQuality changes it.
 */
#include "common/JpegQuality.h"

#include "common/Setting.h"

#include <cstdlib>
#include <cstring>

namespace tarvelo {
namespace {
int g_quality = kDefaultJpegQuality;
}

std::optional<int> ParseJpegQuality(const char* value) {
    if (!value || !*value)
        return kDefaultJpegQuality;
    const size_t length = std::strlen(value);
    // At most three digits keep atoi from overflowing, and strspn must cover the whole text, so
    // "+90" and "90%" fail. "101" passes here and fails the range check below.
    if (length > 3 || value[0] == '0' || std::strspn(value, "0123456789") != length)
        return std::nullopt;
    const int quality = std::atoi(value);
    if (quality < kMinJpegQuality || quality > kMaxJpegQuality)
        return std::nullopt;
    return quality;
}

std::string JpegQualityRange() {
    return "a whole number from " + std::to_string(kMinJpegQuality) + " to " + std::to_string(kMaxJpegQuality);
}

int JpegQuality() { return g_quality; }
void SetJpegQuality(int quality) { g_quality = quality; }

std::string ReadJpegQuality() {
    return ReadSetting(kQualityVariable, ParseJpegQuality, SetJpegQuality,
                       JpegQualityRange() + " (or unset, for " + std::to_string(kDefaultJpegQuality) + ")");
}

}  // namespace tarvelo

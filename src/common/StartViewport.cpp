#include "common/StartViewport.h"

#include "common/Setting.h"

#include <cctype>
#include <cstdlib>
#include <string>

namespace tarvelo {
namespace {

ViewportSize g_viewport;

// Digits only: no sign, no space, no leading zero; 1 .. kMaxViewportSide.
std::optional<int> Side(const std::string& text) {
    // Five digits are enough for 16384, and the length limit keeps std::stoi below from throwing
    // on a huge number.
    if (text.empty() || text.size() > 5 || text[0] == '0')
        return std::nullopt;
    for (const char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return std::nullopt;
    const int side = std::stoi(text);
    return side <= kMaxViewportSide ? std::optional<int>(side) : std::nullopt;
}

}  // namespace

std::optional<ViewportSize> ParseViewport(const char* value) {
    if (!value || !*value)
        return ViewportSize{};
    const std::string text(value);
    // Splits at the first x only; in "1x2x3" the height text is "2x3", which Side turns down.
    const size_t x = text.find_first_of("xX");
    if (x == std::string::npos)
        return std::nullopt;
    const std::optional<int> width = Side(text.substr(0, x));
    const std::optional<int> height = Side(text.substr(x + 1));
    if (!width || !height)
        return std::nullopt;
    return ViewportSize{*width, *height};
}

ViewportSize StartViewport() { return g_viewport; }

void SetStartViewport(ViewportSize size) { g_viewport = size; }

std::string ReadStartViewport() {
    return ReadSetting(kViewportVariable, ParseViewport, SetStartViewport,
                       "a width and a height of 1 to " + std::to_string(kMaxViewportSide) +
                           " pixels, as 1280x800 (or unset, for 800x600)");
}

}  // namespace tarvelo

/*
 * Maps a setting's text to a colour scheme and keeps the choice in one process-wide variable,
 * light until the setter replaces it.
 */
#include "common/ColorScheme.h"

#include "common/Setting.h"

#include <strings.h>

namespace tarvelo {
namespace {
ColorScheme g_scheme = ColorScheme::Light;
}

std::optional<ColorScheme> ParseColorScheme(const char* value) {
    // Null is tested first because strcasecmp must not be given a null pointer.
    if (!value || !*value || strcasecmp(value, "light") == 0)
        return ColorScheme::Light;
    if (strcasecmp(value, "dark") == 0)
        return ColorScheme::Dark;
    // Nothing is trimmed, so "dark " with a trailing space ends here too.
    return std::nullopt;
}

const char* ColorSchemeName(ColorScheme scheme) { return scheme == ColorScheme::Dark ? "dark" : "light"; }

ColorScheme PageColorScheme() { return g_scheme; }
void SetPageColorScheme(ColorScheme scheme) { g_scheme = scheme; }

std::string ReadColorScheme() {
    return ReadSetting(kColorSchemeVariable, ParseColorScheme, SetPageColorScheme,
                       "light or dark (or unset, for light)");
}

}  // namespace tarvelo

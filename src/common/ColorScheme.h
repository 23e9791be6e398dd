#pragma once
// The colour scheme pages are shown in: light, as a headless Chromium shows them, or
// dark when TARVELO_COLOR_SCHEME asks for it. The browser then answers dark to
// prefers-color-scheme in every frame, and draws its own form controls and scroll
// areas dark wherever a page allows it (color-scheme: light dark). Read once when the
// process starts; the rest of the run asks PageColorScheme().
#include <optional>
#include <string>

namespace tarvelo {

enum class ColorScheme { Light, Dark };

constexpr const char* kColorSchemeVariable = "TARVELO_COLOR_SCHEME";

// Unset or empty is light; "light" or "dark" in any case; nothing for anything else.
std::optional<ColorScheme> ParseColorScheme(const char* value);

// "light" or "dark", as prefers-color-scheme names it.
const char* ColorSchemeName(ColorScheme scheme);

ColorScheme PageColorScheme();
void SetPageColorScheme(ColorScheme scheme);

// Sets the colour scheme from TARVELO_COLOR_SCHEME; what is wrong with its value, or
// "" when there is nothing wrong (a program that gets a message does not start).
std::string ReadColorScheme();

}  // namespace tarvelo

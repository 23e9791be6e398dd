#pragma once
// The layout viewport a capture starts from, before Auto Size widens it: 800 x 600,
// or what TARVELO_VIEWPORT=WxH asks for (a site's desktop layout may start at 1280).
// Read once when the process starts; the rest of the run asks StartViewport().
#include <optional>
#include <string>

namespace tarvelo {

struct ViewportSize {
    int width = 800;
    int height = 600;
    bool operator==(const ViewportSize&) const = default;
};

constexpr const char* kViewportVariable = "TARVELO_VIEWPORT";
// Each side at most this: a band's rows, and a width the browser lays out at once.
constexpr int kMaxViewportSide = 16384;

// Unset or empty: 800 x 600. "WxH" (or "WXH"), each a whole number of 1 to
// kMaxViewportSide; nothing for anything else.
std::optional<ViewportSize> ParseViewport(const char* value);

ViewportSize StartViewport();
void SetStartViewport(ViewportSize size);

// Sets the start viewport from TARVELO_VIEWPORT; what is wrong with its value, or
// "" when there is nothing wrong (a program that gets a message does not start).
std::string ReadStartViewport();

}  // namespace tarvelo

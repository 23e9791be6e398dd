#include "common/DeviceScale.h"

#include "common/Setting.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tarvelo {
namespace {
double g_scale = 1;
}

std::optional<double> ParseDeviceScale(const char* value) {
    if (!value || !*value)
        return 1.0;
    // Digits, and at most one point with digits after it: no sign, exponent, space
    // or "inf". from_chars reads the same whatever the locale.
    const char* end = value + std::strlen(value);
    const char* point = std::find(value, end, '.');
    const auto digits = [](const char* from, const char* to) {
        return from < to && std::all_of(from, to, [](char c) { return c >= '0' && c <= '9'; });
    };
    if (!digits(value, point) || (point != end && !digits(point + 1, end)))
        return std::nullopt;
    double scale = 0;
    if (std::from_chars(value, end, scale, std::chars_format::fixed).ptr != end || !(scale >= kMinScale) ||
        !(scale <= kMaxScale))
        return std::nullopt;
    return double(float(scale));
}

double DeviceScale() { return g_scale; }
void SetDeviceScale(double scale) { g_scale = scale; }

// Chromium scales the clip's size by its float factor in double and rounds half away
// from zero (measured against its pictures for 400 sizes where other ways differ).
int64_t DevicePixels(int64_t css) { return std::llround(double(css) * g_scale); }

std::string DeviceScaleText() {
    char text[32];
    std::snprintf(text, sizeof text, "%g", g_scale);
    return text;
}

std::string DeviceScaleRange() { return "0.25 to 4"; }

std::string ReadDeviceScale() {
    return ReadSetting(kScaleVariable, ParseDeviceScale, SetDeviceScale,
                       "a number from " + DeviceScaleRange() + ", as 2 or 1.5 (or unset, for 1)");
}

}  // namespace tarvelo

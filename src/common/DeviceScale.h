#pragma once
// The density pictures are drawn at: device pixels a CSS pixel, 1 unless
// TARVELO_SCALE asks for another (2 for HiDPI pictures, 0.25 for thumbnails). The
// page is laid out in CSS pixels as ever; only the picture and its bands are in
// device pixels. Read once when the process starts; the rest of the run asks
// DeviceScale().
#include <cstdint>
#include <optional>
#include <string>

namespace tarvelo {

constexpr const char* kScaleVariable = "TARVELO_SCALE";
constexpr double kMinScale = 0.25;
constexpr double kMaxScale = 4;

// Unset or empty: 1. A decimal number of kMinScale to kMaxScale ("2", "1.5",
// "0.25"); nothing for anything else. The value is the one Chromium keeps, which
// holds the factor as a float: every step then counts the same pixels.
std::optional<double> ParseDeviceScale(const char* value);

// The scales taken, as messages say them: "0.25 to 4".
std::string DeviceScaleRange();

double DeviceScale();
void SetDeviceScale(double scale);

// The device pixels of a length of css CSS pixels, rounded as Chromium rounds a
// picture's size.
int64_t DevicePixels(int64_t css);

// The scale as a message shows it: "1.5".
std::string DeviceScaleText();

// Sets the scale from TARVELO_SCALE; what is wrong with its value, or "" when there
// is nothing wrong (a program that gets a message does not start).
std::string ReadDeviceScale();

}  // namespace tarvelo

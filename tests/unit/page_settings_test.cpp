// TARVELO_SCALE and TARVELO_COLOR_SCHEME: what each takes, what it is read as, and
// the message for anything else (the program then does not start).
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/ColorScheme.h"
#include "common/DeviceScale.h"
#include "common/OnExit.h"
#include "support/ScopedEnv.h"

using namespace tarvelo;
using tarvelo::test::ScopedEnv;

namespace {

const std::string kScaleWords = "; it must be a number from 0.25 to 4, as 2 or 1.5 (or unset, for 1)";

TEST(DeviceScaleTest, TakesANumberFromAQuarterToFourAndRefusesTheRest) {
    const struct {
        const char* value;    // nullptr: unset
        double scale;         // 0: refused
    } cases[] = {
        {nullptr, 1},
        {"", 1},
        {"1", 1},
        {"2", 2},
        {"1.5", 1.5},
        {"0.25", 0.25},
        {"4", 4},
        {"4.000", 4},
        {"01.50", 1.5},
        // As Chromium holds it: a float.
        {"1.1", double(1.1f)},
        {"0.24", 0},
        {"4.01", 0},
        {"0", 0},
        {"abc", 0},
        {"-2", 0},
        {"+2", 0},
        {" 2", 0},
        {"2 ", 0},
        {"1,5", 0},
        {".5", 0},
        {"2.", 0},
        {"2e0", 0},
        {"inf", 0},
        {"nan", 0},
        {"1.5x", 0},
    };
    const OnExit restored([] { SetDeviceScale(1); });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        std::optional<ScopedEnv> variable;
        if (c.value)
            variable.emplace(kScaleVariable, c.value);
        SetDeviceScale(3);
        const std::string wrong = ReadDeviceScale();
        if (c.scale == 0) {
            EXPECT_EQ(wrong, std::string("TARVELO_SCALE is '") + c.value + "'" + kScaleWords);
            EXPECT_EQ(DeviceScale(), 3) << "a refused value sets nothing";
            continue;
        }
        EXPECT_EQ(wrong, "");
        EXPECT_EQ(DeviceScale(), c.scale);
    }
}

// A picture's side as Chromium sizes it: the CSS pixels times its float scale, in
// double, rounded half away from zero; each case as Chromium's pictures of that size
// were measured. Together they tell this from ways that round otherwise: down, up,
// half to even (3002.5), with the scale in double (1.3 x 5 is 6.5 there) or the
// product in float (6.5 too).
TEST(DeviceScaleTest, PicturesAreSizedAsChromiumRoundsThem) {
    const struct {
        const char* scale;
        int64_t css, device;
    } cases[] = {
        {"1", 801, 801},    {"2", 801, 1602},    {"1.5", 801, 1202}, {"2.5", 1201, 3003}, {"1.25", 1201, 1501},
        {"0.25", 801, 200}, {"0.25", 1201, 300}, {"0.25", 1, 0},     {"0.7", 1201, 841},  {"1.3", 5, 6},
        {"1.3", 15, 19},    {"0.7", 5, 3},       {"0.9", 5, 4},      {"0.3", 25, 8},      {"4", 2147483647, 8589934588},
    };
    const OnExit restored([] { SetDeviceScale(1); });
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.scale) + " x " + std::to_string(c.css));
        SetDeviceScale(*ParseDeviceScale(c.scale));
        EXPECT_EQ(DevicePixels(c.css), c.device);
    }
}

TEST(ColorSchemeTest, TakesLightOrDarkAndRefusesTheRest) {
    const struct {
        const char* value;  // nullptr: unset
        std::optional<ColorScheme> scheme;
    } cases[] = {
        {nullptr, ColorScheme::Light}, {"", ColorScheme::Light},     {"light", ColorScheme::Light},
        {"dark", ColorScheme::Dark},   {"DARK", ColorScheme::Dark},  {"Light", ColorScheme::Light},
        {"black", std::nullopt},       {"dark ", std::nullopt},      {"no-preference", std::nullopt},
    };
    const OnExit restored([] { SetPageColorScheme(ColorScheme::Light); });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        std::optional<ScopedEnv> variable;
        if (c.value)
            variable.emplace(kColorSchemeVariable, c.value);
        SetPageColorScheme(ColorScheme::Dark);
        const std::string wrong = ReadColorScheme();
        if (!c.scheme) {
            EXPECT_EQ(wrong, std::string("TARVELO_COLOR_SCHEME is '") + c.value +
                                 "'; it must be light or dark (or unset, for light)");
            EXPECT_EQ(PageColorScheme(), ColorScheme::Dark) << "a refused value sets nothing";
            continue;
        }
        EXPECT_EQ(wrong, "");
        EXPECT_EQ(PageColorScheme(), *c.scheme);
    }
}

}  // namespace

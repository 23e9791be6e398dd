// TARVELO_VIEWPORT: what it takes, and what is refused (the program then does not start).
#include <gtest/gtest.h>

#include <optional>

#include "common/StartViewport.h"

using tarvelo::ParseViewport;
using tarvelo::ViewportSize;

// A null pointer is the unset variable and, like empty text, gives the default of 800 x 600. Each
// side may be 1 to 16384, written without sign, space or leading zero, and the separator may be x
// or X. A number too big for 32 bits must be refused, not wrapped.
TEST(StartViewportTest, TakesAWidthAndAHeightAndRefusesTheRest) {
    const struct {
        const char* value;
        std::optional<ViewportSize> size;
    } cases[] = {
        {nullptr, ViewportSize{800, 600}},
        {"", ViewportSize{800, 600}},
        {"1280x800", ViewportSize{1280, 800}},
        {"1920X1080", ViewportSize{1920, 1080}},
        {"1x1", ViewportSize{1, 1}},
        {"16384x16384", ViewportSize{16384, 16384}},
        {"16385x600", std::nullopt},
        {"800x99999999999", std::nullopt},
        {"0x600", std::nullopt},
        {"0800x600", std::nullopt},
        {"-800x600", std::nullopt},
        {"+800x600", std::nullopt},
        {" 800x600", std::nullopt},
        {"800 x 600", std::nullopt},
        {"800x", std::nullopt},
        {"x600", std::nullopt},
        {"800x600x2", std::nullopt},
        {"800,600", std::nullopt},
        {"wide", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        // Compares optionals, so an expected nullopt matches a refusal and no size at all.
        EXPECT_EQ(ParseViewport(c.value), c.size);
    }
}

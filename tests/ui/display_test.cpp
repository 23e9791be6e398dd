// What the window makes of the display: the depth of the picture it writes, and
// whether windows can be drawn on it at all.
#include "image/PixelSurface.h"
#include "ui/Dialogs.h"
#include "ui/Unit1.h"

#include <gtest/gtest.h>

namespace tarvelo::uitest {
namespace {

TEST(Display, EachDepthIsWrittenAtTheSmallestBmpDepthThatHoldsIt) {
    const struct {
        int depth;
        int bits;
    } cases[] = {
        {1, 1},   {2, 4},   {3, 4},   {4, 4},   {5, 8},   {6, 8},   {8, 8},
        {9, 16},  {12, 16}, {15, 16}, {16, 16},  // 15 bits (5-5-5): 16 bits a pixel, not a palette
        {17, 32}, {24, 32}, {30, 32}, {32, 32}, {48, 32},
        {0, 32},  {-1, 32},  // a depth Qt does not know
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.depth);
        const int bits = ui::BitsPerPixelForDepth(c.depth);
        EXPECT_EQ(bits, c.bits);
        EXPECT_NO_THROW(image::PixelSurface(1, 1, bits)) << "a depth the picture can be made in";
    }
}

// The question asked of the platform says yes where it can paint: a wrong no would
// refuse the window on every display. (Its no on an 8-bit X display is tested on Xvfb.)
TEST(Display, WindowsCanBeDrawnOnAPlatformThatPaints) { EXPECT_TRUE(ui::CanDrawWindows()); }

}  // namespace
}  // namespace tarvelo::uitest

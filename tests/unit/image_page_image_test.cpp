/*
 * Checks that PageImage keeps its width and height as plain numbers and makes pixels only when
 * Canvas is first called with a usable size. Surface shows what exists without making anything, so
 * the tests use it to prove that no pixels were made. Once there is a surface, later sizes and
 * depths no longer affect it.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <utility>

#include "common/Errors.h"
#include "image/PageImage.h"
#include "image/PixelSurface.h"

using tarvelo::image::PageImage;
using tarvelo::image::PixelSurface;

TEST(PageImage, NewImageHasNoSizeAndMakesNoPixelsUntilSized) {
    PageImage image;
    EXPECT_EQ(image.Width(), 0);
    EXPECT_EQ(image.Height(), 0);
    EXPECT_EQ(image.Canvas(32), nullptr);
    EXPECT_EQ(image.Surface(), nullptr);
}

TEST(PageImage, SizesReadBackUnchangedAndMakeNoPixels) {
    const int32_t lowest = std::numeric_limits<int32_t>::min();
    const int32_t highest = std::numeric_limits<int32_t>::max();
    // The setters take any 32-bit value, negative ones included; a size is judged only when Canvas
    // is called.
    const std::pair<int32_t, int32_t> sizes[] = {
        {0, 1}, {-5, 4000000}, {highest, lowest}, {lowest, highest}};
    PageImage image;
    for (auto [w, h] : sizes) {
        image.SetWidth(w);
        image.SetHeight(h);
        EXPECT_EQ(image.Width(), w);
        EXPECT_EQ(image.Height(), h);
    }
    EXPECT_EQ(image.Surface(), nullptr);
}

TEST(PageImage, CanvasAtZeroSizeIsNull) {
    // The last pair shows the order of the checks: a zero on one side gives null even when the
    // other side is negative.
    for (auto [w, h] : {std::pair{0, 10}, std::pair{10, 0}, std::pair{0, 0}, std::pair{0, -3}}) {
        PageImage image;
        image.SetWidth(w);
        image.SetHeight(h);
        EXPECT_EQ(image.Canvas(32), nullptr) << w << "x" << h;
        EXPECT_EQ(image.Surface(), nullptr);
    }
}

TEST(PageImage, NegativeSizeIsRefused) {
    for (auto [w, h] : {std::pair{-1, 10}, std::pair{10, -1}}) {
        PageImage image;
        image.SetWidth(w);
        image.SetHeight(h);
        // Without a zero, a negative side throws instead of giving null, and no half-made surface
        // stays behind.
        EXPECT_THROW(image.Canvas(32), tarvelo::EOutOfResources) << w << "x" << h;
        EXPECT_EQ(image.Surface(), nullptr);
    }
}

TEST(PageImage, CanvasIsMadeOnceAtTheSizeOfThatMoment) {
    PageImage image;
    image.SetWidth(4);
    image.SetHeight(3);
    PixelSurface* first = image.Canvas(24);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(image.Surface(), first);
    EXPECT_EQ(first->Width(), 4);
    EXPECT_EQ(first->Height(), 3);
    EXPECT_EQ(first->BitsPerPixel(), 24);
    EXPECT_EQ(first->Row(0)[0], 0xFF);  // white

    // A height of 0 would give null on a new image. Here the surface already exists, so Canvas
    // returns it whatever the new size or the depth asked for, while Width reports the new number.
    image.SetWidth(9);
    image.SetHeight(0);
    EXPECT_EQ(image.Canvas(32), first);
    EXPECT_EQ(first->Width(), 4);
    EXPECT_EQ(image.Width(), 9);
}

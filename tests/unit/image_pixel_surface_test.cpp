/*
 * Checks a picture kept as a bottom-up bitmap at 32, 24, 16, 8, 4 and 1 bits a pixel: row layout,
 * white start, palettes, and colours stored a row at a time. Pixels go in through SetRowBGRA or
 * SetRowRGB and are read back by ReadPixel, which decodes the bytes itself, so a mistake in
 * storing cannot cancel out in reading. BruteNearest does the same for the palette search. Pixels
 * not written are expected to stay white and padding to stay zero.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "common/Errors.h"
#include "image/PixelSurface.h"
#include "support/ThrowsWithMessage.h"

using tarvelo::image::NearestPaletteIndex;
using tarvelo::image::PaletteFor;
using tarvelo::image::PixelSurface;

namespace {

const int kDepths[] = {32, 24, 16, 8, 4, 1};

// Reads one pixel back from the stored form as 0x00RRGGBB, independently of
// the code that stored it.
uint32_t ReadPixel(const PixelSurface& s, int32_t y, int32_t x) {
    const uint8_t* row = s.Row(y);
    switch (s.BitsPerPixel()) {
        case 32:
        case 24: {
            const uint8_t* p = row + x * (s.BitsPerPixel() / 8);
            return uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
        }
        case 16: {
            const uint32_t w = row[2 * x] | uint32_t(row[2 * x + 1]) << 8;
            // Repeats the top three of the five bits below them, so both ends of the range meet: 0
            // gives 0 and 31 gives 248 | 7 = 255. A plain shift would read white back as 0xF8F8F8.
            auto expand = [](uint32_t v) { return (v << 3) | (v >> 2); };
            return expand((w >> 10) & 31) << 16 | expand((w >> 5) & 31) << 8 | expand(w & 31);
        }
        case 8: return s.Palette().at(row[x]);
        // The even pixel sits in the high half of its byte: pixel 2 is byte 1 shifted down by 4,
        // pixel 3 is the same byte unshifted. at() throws on an index past the palette.
        case 4: return s.Palette().at((row[x / 2] >> ((x % 2) ? 0 : 4)) & 0x0F);
        case 1: return s.Palette().at((row[x / 8] >> (7 - x % 8)) & 1);
    }
    ADD_FAILURE() << "depth " << s.BitsPerPixel();
    return 0;
}

// Bytes of a row that lie beyond its last pixel.
std::vector<uint8_t> RowPadding(const PixelSurface& s, int32_t y) {
    const size_t used = (size_t(s.Width()) * s.BitsPerPixel() + 7) / 8;
    const uint8_t* row = s.Row(y);
    std::vector<uint8_t> pad(row + used, row + s.Stride());
    // Unused low bits of the last byte count as padding too.
    const int spare = int(used * 8 - size_t(s.Width()) * s.BitsPerPixel());
    // With 13 pixels of 1 bit, 16 - 13 = 3 bits are spare and the mask is 7. From 8 bits up
    // nothing is spare, and the last byte belongs to a pixel.
    if (spare > 0) pad.insert(pad.begin(), uint8_t(row[used - 1] & ((1 << spare) - 1)));
    return pad;
}

// Pixels 0xAARRGGBB from the left of row y, as the renderer hands them over (B,G,R,A).
void SetRow(PixelSurface& s, int32_t y, const std::vector<uint32_t>& argb) {
    std::vector<uint8_t> bgra;
    for (uint32_t c : argb) bgra.insert(bgra.end(), {uint8_t(c), uint8_t(c >> 8), uint8_t(c >> 16), uint8_t(c >> 24)});
    s.SetRowBGRA(y, bgra.data(), int32_t(argb.size()));
}

// Reference for NearestPaletteIndex: tries each entry and keeps the one with the least squared
// distance over red, green and blue. The top byte of rgb is masked away.
uint32_t BruteNearest(int bpp, uint32_t rgb) {
    const auto& p = PaletteFor(bpp);
    size_t best = 0;
    long bestD = std::numeric_limits<long>::max();
    for (size_t i = 0; i < p.size(); ++i) {
        const long dr = long((p[i] >> 16) & 255) - long((rgb >> 16) & 255);
        const long dg = long((p[i] >> 8) & 255) - long((rgb >> 8) & 255);
        const long db = long(p[i] & 255) - long(rgb & 255);
        const long d = dr * dr + dg * dg + db * db;
        // Strictly less, so of two entries equally near the lower index wins. The quick search
        // must settle ties the same way, since the tests compare indexes, not colours.
        if (d < bestD) bestD = d, best = i;
    }
    return uint32_t(best);
}

}  // namespace

TEST(PixelSurfaceLayout, StridePadsRowsToFourBytes) {
    struct Case { int32_t w; int bpp; size_t stride; };
    // Widths on and just past a four-byte boundary. 5 pixels at 16 bits are 10 bytes, rounded up
    // to 12; 32 pixels at 1 bit fill 4 bytes and the 33rd takes 4 more.
    const Case cases[] = {
        {1, 32, 4}, {3, 24, 12}, {4, 24, 12}, {5, 16, 12}, {2, 16, 4},
        {5, 8, 8},  {4, 8, 4},   {9, 4, 8},   {8, 4, 4},   {33, 1, 8}, {32, 1, 4}, {1, 1, 4},
    };
    for (const Case& c : cases) {
        PixelSurface s(c.w, 3, c.bpp);
        EXPECT_EQ(s.Stride(), c.stride) << c.w << " px at " << c.bpp;
        EXPECT_EQ(s.SizeBytes(), c.stride * 3) << c.w << " px at " << c.bpp;
    }
}

TEST(PixelSurfaceLayout, RowZeroIsTheTopRowStoredLast) {
    PixelSurface s(3, 4, 24);
    EXPECT_EQ(s.Row(0), s.Data() + 3 * s.Stride());
    EXPECT_EQ(s.Row(3), s.Data());
}

TEST(PixelSurfaceCreation, EveryPixelWhiteAndPaddingZeroAtEachDepth) {
    // Odd widths leave padding and part-used bytes at every depth.
    for (int bpp : kDepths) {
        // White is index 215 at 8 bits, 15 at 4 and 1 at 1, so one fill byte does not serve all
        // depths; a fill over the whole row would also leave ones in the padding.
        PixelSurface s(13, 3, bpp);
        for (int32_t y = 0; y < 3; ++y) {
            for (int32_t x = 0; x < 13; ++x)
                ASSERT_EQ(ReadPixel(s, y, x), 0xFFFFFFu) << bpp << " bpp at " << x << "," << y;
            for (uint8_t b : RowPadding(s, y)) ASSERT_EQ(b, 0) << bpp << " bpp row " << y;
        }
    }
}

TEST(PixelSurfaceCreation, SixteenBitWhiteIsTheFiveFiveFiveWord) {
    // Compares bytes because ReadPixel masks each channel to five bits and would not notice bit 15
    // being set. The word is 0x7FFF, low byte first.
    PixelSurface s(1, 1, 16);
    EXPECT_EQ(s.Row(0)[0], 0xFF);
    EXPECT_EQ(s.Row(0)[1], 0x7F);
}

TEST(PixelSurfaceCreation, RefusesBadSizesAndDepths) {
    EXPECT_THROW(PixelSurface(0, 5, 32), tarvelo::EOutOfResources);
    EXPECT_THROW(PixelSurface(5, -1, 32), tarvelo::EOutOfResources);
    for (int bpp : {0, 2, 15, 33, -8})
        EXPECT_THROW(PixelSurface(5, 5, bpp), tarvelo::EInvalidOperation) << bpp;
}

TEST(PixelSurfaceCreation, ByteCountOverflowIsOutOfResources) {
    const int32_t big = std::numeric_limits<int32_t>::max();
    EXPECT_THROW_MSG(PixelSurface s(big, big, 32), tarvelo::EOutOfResources, "Out of system resources")
        << "a surface of 2^64 bytes";
}

#if defined(__SANITIZE_ADDRESS__)
#define TARVELO_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Asked in an #if of its own: a compiler without __has_feature could not parse the call, even
// behind a defined() in the same condition.
#define TARVELO_ASAN 1
#endif
#endif

TEST(PixelSurfaceCreation, FailedAllocationIsOutOfResources) {
#ifdef TARVELO_ASAN
    GTEST_SKIP() << "AddressSanitizer aborts on huge allocations instead of throwing";
#else
    // 2^52 bytes: no overflow, but beyond any address space.
    EXPECT_THROW(PixelSurface(1 << 30, 1 << 20, 32), tarvelo::EOutOfResources);
#endif
}

TEST(PixelSurfacePalette, FixedEntries) {
    EXPECT_EQ(PaletteFor(1), (std::vector<uint32_t>{0x000000, 0xFFFFFF}));
    EXPECT_TRUE(PaletteFor(32).empty());
    EXPECT_TRUE(PaletteFor(24).empty());
    EXPECT_TRUE(PaletteFor(16).empty());

    const auto& vga = PaletteFor(4);
    ASSERT_EQ(vga.size(), 16u);
    EXPECT_EQ(vga[0], 0x000000u);
    EXPECT_EQ(vga[9], 0xFF0000u);   // red
    EXPECT_EQ(vga[10], 0x00FF00u);  // lime
    EXPECT_EQ(vga[12], 0x0000FFu);  // blue
    EXPECT_EQ(vga[15], 0xFFFFFFu);

    // Entries 0 to 215 are a cube of six levels, 51 apart, at index 36 * red + 6 * green + blue;
    // 36 + 12 + 3 = 51 is thus 0x33, 0x66, 0x99. The remaining 40 are greys.
    const auto& p8 = PaletteFor(8);
    ASSERT_EQ(p8.size(), 256u);
    EXPECT_EQ(p8[0], 0x000000u);
    EXPECT_EQ(p8[215], 0xFFFFFFu);
    EXPECT_EQ(p8[36 * 5], 0xFF0000u);
    EXPECT_EQ(p8[5], 0x0000FFu);
    EXPECT_EQ(p8[36 * 1 + 6 * 2 + 3], 0x336699u);
    for (size_t i = 216; i < 256; ++i) {
        EXPECT_EQ((p8[i] >> 16) & 255, p8[i] & 255) << i;
        EXPECT_EQ((p8[i] >> 8) & 255, p8[i] & 255) << i;
    }
}

TEST(PixelSurfacePalette, EveryEntryMapsToItself) {
    for (int bpp : {1, 4, 8}) {
        const auto& p = PaletteFor(bpp);
        for (size_t i = 0; i < p.size(); ++i)
            EXPECT_EQ(NearestPaletteIndex(bpp, p[i]), i) << bpp << " bpp entry " << i;
    }
}

// Compares the quick search with BruteNearest where two entries are almost equally near. With cube
// levels 51 apart the boundaries lie at 25.5, 76.5, 127.5, 178.5 and 229.5, so 25 belongs to level
// 0 and 26 to level 51.
TEST(PixelSurfacePalette, EightBitShortcutAgreesWithFullSearch) {
    std::vector<uint32_t> colours;
    // Every grey and its neighbours, where cube and ramp compete.
    for (uint32_t v = 0; v < 256; ++v) {
        colours.push_back(v << 16 | v << 8 | v);
        colours.push_back(v << 16 | v << 8 | (v ^ 1));
        colours.push_back(((v + 3) & 255) << 16 | v << 8 | ((v + 255) & 255));
    }
    // Both sides of every boundary between cube levels.
    for (uint32_t c : {25u, 26u, 76u, 77u, 127u, 128u, 178u, 179u, 229u, 230u})
        for (uint32_t d : {0u, 26u, 128u, 255u}) colours.push_back(c << 16 | d << 8 | c);
    // The seed is fixed and the standard lays down this generator's output, so a colour that fails
    // will fail again on the next run.
    std::mt19937 random(12345);
    for (int i = 0; i < 50000; ++i) colours.push_back(random() & 0xFFFFFF);

    for (uint32_t c : colours)
        ASSERT_EQ(NearestPaletteIndex(8, c), BruteNearest(8, c)) << std::hex << c;
}

TEST(PixelSurfacePalette, AlphaIsIgnored) {
    for (int bpp : {1, 4, 8})
        EXPECT_EQ(NearestPaletteIndex(bpp, 0xFF000000), 0) << bpp;
}

TEST(PixelSurfaceSetRowBGRA, DirectDepthsStoreBlueGreenRed) {
    struct Case { int bpp; uint32_t argb; std::vector<uint8_t> bytes; };
    const Case cases[] = {
        {24, 0xAB123456, {0x56, 0x34, 0x12}},  // alpha dropped
        {16, 0xFFF80000, {0x00, 0x7C}},  // red in bits 10-14, bit 15 clear
        {16, 0x0000F800, {0xE0, 0x03}},  // green in bits 5-9
        {16, 0x000000F8, {0x1F, 0x00}},  // blue in bits 0-4
        {16, 0x00070707, {0x00, 0x00}},  // low three bits dropped
        {16, 0xFFFFFFFF, {0xFF, 0x7F}},
    };
    for (const Case& c : cases) {
        PixelSurface s(3, 2, c.bpp);
        // Pixel 0 is set white, pixel 1 gets the case's colour and pixel 2 is not written, so a
        // store that runs too wide shows on either side.
        SetRow(s, 1, {0xFFFFFF, c.argb});
        const size_t n = c.bytes.size();
        const uint8_t* at = s.Row(1) + n;
        EXPECT_EQ(std::vector<uint8_t>(at, at + n), c.bytes) << c.bpp << " " << std::hex << c.argb;
        // Its neighbours and the other row white.
        EXPECT_EQ(ReadPixel(s, 1, 0), 0xFFFFFFu);
        EXPECT_EQ(ReadPixel(s, 1, 2), 0xFFFFFFu);
        EXPECT_EQ(ReadPixel(s, 0, 1), 0xFFFFFFu);
    }
}

TEST(PixelSurfaceSetRowBGRA, PackedDepthsPutLeftmostPixelInHighBits) {
    const uint32_t black = 0, white = 0xFFFFFF, red = 0xFF0000, lime = 0x00FF00, blue = 0x0000FF;
    {
        PixelSurface s(3, 1, 4);
        SetRow(s, 0, {red, lime, blue});
        EXPECT_EQ(s.Row(0)[0], 0x9A);
        EXPECT_EQ(s.Row(0)[1], 0xC0);  // low nibble is padding
    }
    {
        // A pixel in half of a byte keeps the other half white.
        PixelSurface s(3, 1, 4);
        SetRow(s, 0, {black});
        EXPECT_EQ(s.Row(0)[0], 0x0F);
        EXPECT_EQ(s.Row(0)[1], 0xF0);
        // Pixel 0 goes back to white and pixel 1 to black, so 0x0F must become 0xF0: a store has
        // to clear the old nibble as well as set the new one.
        SetRow(s, 0, {white, black});
        EXPECT_EQ(s.Row(0)[0], 0xF0);
        EXPECT_EQ(s.Row(0)[1], 0xF0);
    }
    {
        // Ten pixels take one byte and the top two bits of the next. With both white that byte is
        // 0xC0, with pixel 9 black 0x80; the other six bits are padding.
        PixelSurface s(10, 1, 1);
        SetRow(s, 0, {black});
        EXPECT_EQ(s.Row(0)[0], 0x7F);
        EXPECT_EQ(s.Row(0)[1], 0xC0);
        SetRow(s, 0, {black, white, white, white, white, white, white, white, white, black});
        EXPECT_EQ(s.Row(0)[0], 0x7F);
        EXPECT_EQ(s.Row(0)[1], 0x80);
    }
    {
        PixelSurface s(2, 1, 8);
        SetRow(s, 0, {red, blue});
        EXPECT_EQ(s.Row(0)[0], 180);
        EXPECT_EQ(s.Row(0)[1], 5);
    }
}

TEST(PixelSurfaceSetRowBGRA, NearestColourAtPaletteDepths) {
    struct Case { int bpp; uint32_t rgb; uint32_t expected; };
    // 0x7F7F7F is 127 from black and 128 from white in each channel. Pure red is 255 squared from
    // black but twice that from white, so it turns black at 1 bit. 0x7D7D7D lies between cube
    // levels 102 and 153 and goes to the grey ramp.
    const Case cases[] = {
        {1, 0x7F7F7F, 0x000000}, {1, 0x808080, 0xFFFFFF}, {1, 0xFF0000, 0x000000},
        {4, 0xF01010, 0xFF0000}, {4, 0x7F007F, 0x800080}, {4, 0xB0B0B0, 0xC0C0C0},
        {8, 0x346598, 0x336699}, {8, 0x7D7D7D, PaletteFor(8)[216 + 19]},
    };
    for (const Case& c : cases) {
        PixelSurface s(1, 1, c.bpp);
        SetRow(s, 0, {c.rgb});
        EXPECT_EQ(ReadPixel(s, 0, 0), c.expected) << c.bpp << " " << std::hex << c.rgb;
    }
}

TEST(PixelSurfaceRows, RefuseRowsOutsideThePicture) {
    PixelSurface s(4, 3, 32);
    const uint8_t bytes[5 * 4] = {};
    struct Span { int32_t y, count; };
    const Span bad[] = {{-1, 1}, {3, 1}, {0, 5}, {0, -1}};
    for (const Span& b : bad) {
        EXPECT_THROW(s.SetRowBGRA(b.y, bytes, b.count), tarvelo::ERangeError) << b.y << " x" << b.count;
        EXPECT_THROW(s.SetRowRGB(b.y, bytes, b.count, 3), tarvelo::ERangeError) << b.y << " x" << b.count;
    }
    EXPECT_NO_THROW(s.SetRowBGRA(2, bytes, 4));
    EXPECT_NO_THROW(s.SetRowRGB(0, bytes, 0, 4));
}

// A band's surface moved down the page holds that band's rows only, white again.
TEST(PixelSurfaceRows, MovedSurfaceHoldsTheRowsFromItsFirstOn) {
    PixelSurface s(4, 3, 32);
    const uint8_t black[4 * 4] = {};
    s.SetRowBGRA(2, black, 4);
    s.MoveTo(10);
    EXPECT_EQ(s.FirstRow(), 10);
    EXPECT_EQ(s.Row(10), s.Data() + 2 * s.Stride()) << "the band's top row is stored last";
    EXPECT_EQ(s.Row(12), s.Data());
    for (size_t i = 0; i < s.SizeBytes(); ++i) ASSERT_EQ(s.Data()[i], 0xFF) << "byte " << i;
    // Rows 0 and 2 were valid before the move; 9 and 13 are just outside the rows 10 to 12 now
    // held.
    for (const int32_t y : {0, 2, 9, 13})
        EXPECT_THROW(s.SetRowBGRA(y, black, 4), tarvelo::ERangeError) << y;
    EXPECT_NO_THROW(s.SetRowRGB(12, black, 4, 4));
}

TEST(PixelSurfaceSetRowBGRA, ThirtyTwoBitCopiesBytesAsGiven) {
    PixelSurface s(3, 2, 32);
    const uint8_t bgra[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    s.SetRowBGRA(0, bgra, 3);
    EXPECT_EQ(std::memcmp(s.Row(0), bgra, sizeof bgra), 0);
    EXPECT_EQ(ReadPixel(s, 1, 0), 0xFFFFFFu);
}

TEST(PixelSurfaceSetRowRGB, OtherDepthsStoreAsFromBGRA) {
    // The same colours as a PNG holds them, with and without alpha.
    const uint8_t bgra[] = {0x56, 0x34, 0x12, 0x99, 0x00, 0x00, 0xFF, 0x00, 0xFF, 0xFF, 0xFF, 0xFF};
    const uint8_t rgba[] = {0x12, 0x34, 0x56, 0x99, 0xFF, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF};
    const uint8_t rgb[] = {0x12, 0x34, 0x56, 0xFF, 0x00, 0x00, 0xFF, 0xFF, 0xFF};
    // 32 bits is left out: there the fourth byte is stored too, and the RGB input has none.
    for (int bpp : {24, 16, 8, 4, 1}) {
        PixelSurface viaBgra(5, 1, bpp), viaRgba(5, 1, bpp), viaRgb(5, 1, bpp);
        viaBgra.SetRowBGRA(0, bgra, 3);
        viaRgba.SetRowRGB(0, rgba, 3, 4);
        viaRgb.SetRowRGB(0, rgb, 3, 3);
        EXPECT_EQ(std::memcmp(viaRgba.Data(), viaBgra.Data(), viaBgra.SizeBytes()), 0) << bpp;
        EXPECT_EQ(std::memcmp(viaRgb.Data(), viaBgra.Data(), viaBgra.SizeBytes()), 0) << bpp;
    }
    // Ties the comparison to known colours; the three buffers could agree and still all have red
    // and blue exchanged.
    PixelSurface s(3, 1, 24);
    s.SetRowBGRA(0, bgra, 3);
    EXPECT_EQ(ReadPixel(s, 0, 0), 0x123456u);
    EXPECT_EQ(ReadPixel(s, 0, 1), 0xFF0000u);
}

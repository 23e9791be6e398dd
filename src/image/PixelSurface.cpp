/*
 * Keeps a picture in memory in BMP layout and converts incoming pixels to the surface's depth. The
 * constructor checks depth and size, allocates the block and whitens it. The row setters check
 * their span, find the row through Row, then copy or byte-swap it directly, or store it pixel by
 * pixel through StoreOne, which at 8, 4 and 1 bpp asks for the nearest palette index. Row numbers
 * are page rows: MoveTo changes firstRow_, which Row and CheckSpan subtract, so one block can
 * serve band after band.
 */
#include "image/PixelSurface.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "common/Errors.h"

namespace tarvelo::image {
namespace {

constexpr uint32_t kWhite = 0xFFFFFF;

[[noreturn]] void OutOfResources() { throw EOutOfResources("Out of system resources"); }

void CheckDepth(int bpp) {
    if (bpp != 32 && bpp != 24 && bpp != 16 && bpp != 8 && bpp != 4 && bpp != 1)
        throw EInvalidOperation("Unsupported colour depth: " + std::to_string(bpp) + " bits per pixel");
}

uint32_t Red(uint32_t c) { return (c >> 16) & 0xFF; }
uint32_t Green(uint32_t c) { return (c >> 8) & 0xFF; }
uint32_t Blue(uint32_t c) { return c & 0xFF; }

// The largest result is 3 * 255 * 255 = 195075, so the int arithmetic cannot overflow.
uint32_t Distance(uint32_t a, uint32_t b) {
    const int dr = int(Red(a)) - int(Red(b));
    const int dg = int(Green(a)) - int(Green(b));
    const int db = int(Blue(a)) - int(Blue(b));
    return uint32_t(dr * dr + dg * dg + db * db);
}

std::vector<uint32_t> MakePalette8() {
    std::vector<uint32_t> p;
    p.reserve(256);
    // The nesting order fixes the index: red varies slowest and blue fastest, which is what makes
    // 36*r + 6*g + b valid in Nearest8.
    for (uint32_t r = 0; r < 6; ++r)
        for (uint32_t g = 0; g < 6; ++g)
            for (uint32_t b = 0; b < 6; ++b)
                p.push_back((r * 51) << 16 | (g * 51) << 8 | (b * 51));
    // Grey k lands at index 215 + k. The ends are left out because the cube already has black and
    // white: k = 1 gives 6 and k = 40 gives 249.
    for (int k = 1; k <= 40; ++k) {
        const auto v = uint32_t(std::lround(255.0 * k / 41.0));
        p.push_back(v << 16 | v << 8 | v);
    }
    return p;
}

// Every grey of the 8-bit palette (cube diagonal and ramp), by value.
struct Grey {
    uint32_t value;
    uint8_t index;
};
// Sorted by value, not by index, because Nearest8 runs a binary search over it. No ramp grey
// equals a cube level, so the values are distinct.
std::vector<Grey> MakeGreys8(const std::vector<uint32_t>& palette) {
    std::vector<Grey> greys;
    for (size_t i = 0; i < palette.size(); ++i) {
        const uint32_t c = palette[i];
        if (Red(c) == Green(c) && Green(c) == Blue(c))
            greys.push_back({Blue(c), uint8_t(i)});
    }
    std::sort(greys.begin(), greys.end(),
              [](const Grey& a, const Grey& b) { return a.value < b.value; });
    return greys;
}

uint8_t NearestBySearch(const std::vector<uint32_t>& palette, uint32_t rgb) {
    uint8_t best = 0;
    uint32_t bestDistance = std::numeric_limits<uint32_t>::max();
    for (size_t i = 0; i < palette.size(); ++i) {
        const uint32_t d = Distance(palette[i], rgb);
        // The strict comparison keeps the lowest index on a tie. An empty palette yields 0.
        if (d < bestDistance) {
            bestDistance = d;
            best = uint8_t(i);
        }
    }
    return best;
}

// The nearest entry is the nearest cube entry (found channel by channel) or
// the nearest grey, which lies beside the mean of the three channels because
// the distance to a grey is a parabola in its value.
uint8_t Nearest8(uint32_t rgb) {
    const auto& palette = PaletteFor(8);
    static const std::vector<Grey> greys = MakeGreys8(palette);

    // Adding 25 before dividing by 51 rounds a channel to its nearest level: 25 gives 0, 26 gives
    // 1, 255 gives 5. Levels are an odd 51 apart, so a whole channel value never lies midway
    // between two.
    const uint32_t cube = 36 * ((Red(rgb) + 25) / 51) + 6 * ((Green(rgb) + 25) / 51) +
                          (Blue(rgb) + 25) / 51;
    uint8_t best = uint8_t(cube);
    uint32_t bestDistance = Distance(palette[cube], rgb);
    auto consider = [&](const Grey& g) {
        const uint32_t d = Distance(palette[g.index], rgb);
        // Greys are tried out of index order, so the tie rule has to be spelled out here to match
        // NearestBySearch.
        if (d < bestDistance || (d == bestDistance && g.index < best)) {
            bestDistance = d;
            best = g.index;
        }
    };
    // Comparing three times the grey with the sum avoids dividing for the mean. For 0x808080 the
    // sum is 384: the cube offers 153 at distance 1875, the grey above is 131 at 27 and the one
    // below 124 at 48, so index 236 (k = 21) wins.
    const uint32_t sum = Red(rgb) + Green(rgb) + Blue(rgb);
    const auto above = std::lower_bound(
        greys.begin(), greys.end(), sum,
        [](const Grey& g, uint32_t s) { return g.value * 3 < s; });
    if (above != greys.end()) consider(*above);
    if (above != greys.begin()) consider(*(above - 1));
    return best;
}

}  // namespace

// The tables are built on the first call and live until the program ends, so callers may keep the
// reference.
const std::vector<uint32_t>& PaletteFor(int bitsPerPixel) {
    static const std::vector<uint32_t> none;
    static const std::vector<uint32_t> p1 = {0x000000, 0xFFFFFF};
    static const std::vector<uint32_t> p4 = {
        0x000000, 0x800000, 0x008000, 0x808000, 0x000080, 0x800080, 0x008080, 0xC0C0C0,
        0x808080, 0xFF0000, 0x00FF00, 0xFFFF00, 0x0000FF, 0xFF00FF, 0x00FFFF, 0xFFFFFF};
    static const std::vector<uint32_t> p8 = MakePalette8();
    switch (bitsPerPixel) {
        case 1: return p1;
        case 4: return p4;
        case 8: return p8;
        default: return none;
    }
}

uint64_t BmpStride(int64_t width, int bitsPerPixel) {
    CheckDepth(bitsPerPixel);
    constexpr uint64_t kSaturated = std::numeric_limits<uint64_t>::max();
    // Beyond this width the row's bits, padded, would not fit 64 bits.
    if (width < 0 || uint64_t(width) > (kSaturated - 31) / uint64_t(bitsPerPixel))
        return kSaturated;
    // Rounds the bits up to whole 32-bit words: 3 pixels at 24 bpp are 72 bits, (72 + 31) / 32 = 3
    // words, 12 bytes.
    return (uint64_t(width) * uint64_t(bitsPerPixel) + 31) / 32 * 4;
}

uint8_t NearestPaletteIndex(int bitsPerPixel, uint32_t rgb) {
    // Drops any top byte, so a colour carrying alpha there gives the same index as one without.
    rgb &= 0xFFFFFF;
    if (bitsPerPixel == 8) return Nearest8(rgb);
    return NearestBySearch(PaletteFor(bitsPerPixel), rgb);
}

PixelSurface::PixelSurface(int32_t width, int32_t height, int bitsPerPixel)
    : width_(width), height_(height), bpp_(bitsPerPixel), stride_(0), size_(0) {
    CheckDepth(bitsPerPixel);
    // Must come before the division by height below.
    if (width <= 0 || height <= 0) OutOfResources();

    // At most 2^31 * 32 bits a row, so the stride itself cannot overflow.
    const uint64_t stride = BmpStride(width, bitsPerPixel);
    const uint64_t limit = uint64_t(std::numeric_limits<std::ptrdiff_t>::max());
    // Dividing the limit tests the product without computing it, so it cannot wrap. The limit is
    // ptrdiff_t's, which keeps offsets within the block representable.
    if (stride > limit / uint64_t(height)) OutOfResources();
    stride_ = size_t(stride);
    size_ = stride_ * size_t(height);

    try {
        // The new bytes are uninitialised; Whiten sets all of them, padding included. It stays
        // inside the try because its row buffer can also run out of memory.
        data_.reset(new uint8_t[size_]);
        Whiten();
    } catch (const std::bad_alloc&) {
        OutOfResources();
    }
}

void PixelSurface::Whiten() {
    if (bpp_ == 32) {
        std::memset(data_.get(), 0xFF, size_);
        return;
    }
    // One white row with zero padding, copied to every row.
    std::vector<uint8_t> white(stride_, 0);
    for (int32_t x = 0; x < width_; ++x) StoreOne(white.data(), x, kWhite);
    for (int32_t y = 0; y < height_; ++y)
        std::memcpy(data_.get() + size_t(y) * stride_, white.data(), stride_);
}

// Keeps the allocation but none of the earlier band's pixels, so those must be saved before the
// call.
void PixelSurface::MoveTo(int32_t firstRow) {
    firstRow_ = firstRow;
    Whiten();
}

PixelSurface::~PixelSurface() = default;

// With 10 rows starting at page row 20, y = 20 is the block's row 9 and y = 29 its row 0. The
// range is not checked here; y must lie within the surface.
uint8_t* PixelSurface::Row(int32_t y) {
    return data_.get() + size_t(height_ - 1 - (y - firstRow_)) * stride_;
}

const uint8_t* PixelSurface::Row(int32_t y) const {
    return data_.get() + size_t(height_ - 1 - (y - firstRow_)) * stride_;
}

const std::vector<uint32_t>& PixelSurface::Palette() const { return PaletteFor(bpp_); }

// A count of 0 passes, and so does a full row of width_ pixels.
void PixelSurface::CheckSpan(int32_t y, int32_t count) const {
    if (y < firstRow_ || y - firstRow_ >= height_ || count < 0 || count > width_)
        throw ERangeError("Pixels outside the picture");
}

// 32 bpp never comes here: its surface is filled, and its rows copied, whole.
void PixelSurface::StoreOne(uint8_t* row, int32_t x, uint32_t rgb) const {
    switch (bpp_) {
        case 24: {
            uint8_t* p = row + size_t(x) * 3;
            p[0] = uint8_t(Blue(rgb));
            p[1] = uint8_t(Green(rgb));
            p[2] = uint8_t(Red(rgb));
            break;
        }
        case 16: {
            // Five bits a channel with the top bit clear, stored low byte first: 0xFF8040 becomes
            // 31, 16 and 8, the word 0x7E08, bytes 08 7E.
            const uint32_t w = (Red(rgb) >> 3) << 10 | (Green(rgb) >> 3) << 5 | (Blue(rgb) >> 3);
            uint8_t* p = row + size_t(x) * 2;
            p[0] = uint8_t(w);
            p[1] = uint8_t(w >> 8);
            break;
        }
        case 8:
            row[x] = NearestPaletteIndex(8, rgb);
            break;
        case 4: {
            const int shift = (x & 1) ? 0 : 4;  // leftmost pixel in the high nibble
            uint8_t& b = row[x >> 1];
            // Two pixels share the byte, so the neighbour's nibble is masked out and kept.
            b = uint8_t((b & ~(0x0F << shift)) | (NearestPaletteIndex(4, rgb) << shift));
            break;
        }
        case 1: {
            // The leftmost pixel is the highest bit: x = 10 is byte 1, mask 0x20. The nearer of
            // black and white comes out white once R + G + B reaches 383.
            const uint8_t mask = uint8_t(0x80 >> (x & 7));
            uint8_t& b = row[x >> 3];
            b = NearestPaletteIndex(1, rgb) ? uint8_t(b | mask) : uint8_t(b & ~mask);
            break;
        }
    }
}

// The source must hold count * 4 bytes. Pixels to the right of count keep what they had, and alpha
// survives only at 32 bpp.
void PixelSurface::SetRowBGRA(int32_t y, const uint8_t* bgra, int32_t count) {
    CheckSpan(y, count);
    uint8_t* row = Row(y);
    if (bpp_ == 32) {
        std::memcpy(row, bgra, size_t(count) * 4);
        return;
    }
    for (int32_t i = 0; i < count; ++i) {
        const uint8_t* p = bgra + size_t(i) * 4;
        StoreOne(row, i, uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0]);
    }
}

namespace {

// One 4-byte load and store a pixel: R,G,B,x read as a little-endian word and
// byte-swapped is x,B,G,R... shifted down, B,G,R. The last pixel is done bytewise,
// since its load would reach past the row.
template <int Step, int Out>
void RgbToBgr(uint8_t* out, const uint8_t* rgb, int32_t count) {
    for (int32_t i = 0; i + 1 < count; ++i, rgb += Step, out += Out) {
        uint32_t v;
        std::memcpy(&v, rgb, 4);
        // After the shift the word is 0x00RRGGBB, which a little-endian store lays down as
        // B,G,R,0. The fourth source byte, alpha or the next pixel's red, is shifted out.
        v = __builtin_bswap32(v) >> 8;
        if constexpr (Out == 4) {
            v |= 0xff000000u;
            std::memcpy(out, &v, 4);
        } else {
            // Three bytes, not four, so that nothing is written past the pixel.
            std::memcpy(out, &v, 3);
        }
    }
    if (count > 0) {
        out[0] = rgb[2];
        out[1] = rgb[1];
        out[2] = rgb[0];
        if constexpr (Out == 4)
            out[3] = 0xff;
    }
}

}  // namespace

void PixelSurface::SetRowRGB(int32_t y, const uint8_t* rgb, int32_t count, int step) {
    CheckSpan(y, count);
    uint8_t* row = Row(y);
    // Step and depth are template arguments, so the loop has no per-pixel choice to make. A step
    // other than 3 is taken as 4 in these branches.
    if (bpp_ == 32 && step == 3)
        RgbToBgr<3, 4>(row, rgb, count);
    else if (bpp_ == 32)
        RgbToBgr<4, 4>(row, rgb, count);
    else if (bpp_ == 24 && step == 3)
        RgbToBgr<3, 3>(row, rgb, count);
    else if (bpp_ == 24)
        RgbToBgr<4, 3>(row, rgb, count);
    else
        for (int32_t i = 0; i < count; ++i, rgb += step)
            StoreOne(row, i, uint32_t(rgb[0]) << 16 | uint32_t(rgb[1]) << 8 | rgb[2]);
}

}  // namespace tarvelo::image

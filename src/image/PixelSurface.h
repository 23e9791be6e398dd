#pragma once
// The pixels of one picture, kept exactly as a BMP file stores them, so that
// saving is the headers plus one write of this block, with no second copy.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace tarvelo::image {

// Palettes hold 0x00RRGGBB entries.
//   1 bpp: black, white.
//   4 bpp: the 16 VGA colours in the usual Windows order, black = 0,
//          white = 15 (black, maroon, green, olive, navy, purple, teal,
//          silver, grey, red, lime, yellow, blue, fuchsia, aqua, white).
//   8 bpp: indices 0..215 a 6x6x6 cube with levels 00 33 66 99 CC FF,
//          index = 36*r + 6*g + b (black = 0, white = 215); indices
//          216..255 a ramp of 40 greys strictly between black and white,
//          grey k (1..40) = round(255*k/41).
// Colours map to the nearest entry (squared RGB distance, lowest index on a
// tie).
class PixelSurface {
public:
    // Every pixel white. Throws EOutOfResources when the block cannot be
    // had (also for a non-positive size), EInvalidOperation for a depth
    // other than 32, 24, 16, 8, 4 or 1.
    PixelSurface(int32_t width, int32_t height, int bitsPerPixel);
    ~PixelSurface();
    PixelSurface(const PixelSurface&) = delete;
    PixelSurface& operator=(const PixelSurface&) = delete;

    int32_t Width() const { return width_; }
    int32_t Height() const { return height_; }
    int BitsPerPixel() const { return bpp_; }
    size_t Stride() const { return stride_; }  // bytes a row, multiple of 4

    // The whole block, bottom row first.
    uint8_t* Data() { return data_.get(); }
    const uint8_t* Data() const { return data_.get(); }
    size_t SizeBytes() const { return size_; }

    // The page row the surface starts at: 0, unless it holds one band of a page.
    int32_t FirstRow() const { return firstRow_; }
    // From now on the surface holds the page rows firstRow .. firstRow + Height() - 1,
    // every pixel white again: one band's surface serves the next band.
    void MoveTo(int32_t firstRow);

    // y counts from the top of the page: Row(FirstRow()) is the last row in memory.
    uint8_t* Row(int32_t y);
    const uint8_t* Row(int32_t y) const;

    // Empty above 8 bpp.
    const std::vector<uint32_t>& Palette() const;

    // Stores `count` pixels given as B,G,R,A bytes from the left of row y.
    // At 32 bpp a plain copy; the renderer fills whole pages this way. Throws
    // ERangeError when they would not lie inside the surface, as SetRowRGB does.
    void SetRowBGRA(int32_t y, const uint8_t* bgra, int32_t count);

    // Stores `count` pixels given as R,G,B bytes (`step` 3) or R,G,B,A (`step` 4,
    // alpha ignored) from the left of row y, as a PNG holds them. At 32 bpp the
    // fourth byte is 0xFF, as for opaque pixels given as B,G,R,A.
    void SetRowRGB(int32_t y, const uint8_t* rgb, int32_t count, int step);

private:
    void Whiten();
    void CheckSpan(int32_t y, int32_t count) const;
    void StoreOne(uint8_t* row, int32_t x, uint32_t rgb) const;

    int32_t width_;
    int32_t height_;
    int32_t firstRow_ = 0;
    int bpp_;
    size_t stride_;
    size_t size_;
    std::unique_ptr<uint8_t[]> data_;
};

// Bytes a stored row, padded to 4, as the surface and a BMP file keep it. Computed
// in 64 bits; saturates at UINT64_MAX. Throws EInvalidOperation for an unsupported depth.
uint64_t BmpStride(int64_t width, int bitsPerPixel);

// Index of the palette entry nearest to 0x00RRGGBB at 8, 4 or 1 bpp.
uint8_t NearestPaletteIndex(int bitsPerPixel, uint32_t rgb);

// The palette of a depth (empty above 8 bpp); see PixelSurface.
const std::vector<uint32_t>& PaletteFor(int bitsPerPixel);

}  // namespace tarvelo::image

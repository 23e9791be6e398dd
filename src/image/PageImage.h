#pragma once
// The off-screen picture of one capture: a size, and the pixels once asked
// for. Sizing alone makes no pixels; until sized it is 0 x 0 and makes none.
#include <cstdint>
#include <memory>

#include "image/PixelSurface.h"

namespace tarvelo::image {

class PageImage {
public:
    PageImage();
    ~PageImage();
    PageImage(const PageImage&) = delete;
    PageImage& operator=(const PageImage&) = delete;

    // Any value is kept as given; it counts when Canvas makes the surface.
    void SetWidth(int32_t width) { width_ = width; }
    void SetHeight(int32_t height) { height_ = height; }
    int32_t Width() const { return width_; }
    int32_t Height() const { return height_; }

    // The first call makes a white surface of Width() x Height() at that
    // depth; later calls return the same surface whatever they ask.
    // nullptr when Width() or Height() is 0; EOutOfResources when either is
    // negative or the pixels cannot be had.
    PixelSurface* Canvas(int bitsPerPixel);
    // As Canvas, but a surface of only `rows` rows (at most Height()), which holds one
    // band at a time (PixelSurface::MoveTo): for a picture written as its bands arrive.
    PixelSurface* BandCanvas(int bitsPerPixel, int32_t rows);

    // nullptr until Canvas has made the surface.
    const PixelSurface* Surface() const { return surface_.get(); }

private:
    int32_t width_ = 0;
    int32_t height_ = 0;
    std::unique_ptr<PixelSurface> surface_;
};

}  // namespace tarvelo::image

#include "image/PageImage.h"

#include <algorithm>

#include "common/Errors.h"

namespace tarvelo::image {

PageImage::PageImage() = default;
PageImage::~PageImage() = default;

PixelSurface* PageImage::Canvas(int bitsPerPixel) { return BandCanvas(bitsPerPixel, height_); }

PixelSurface* PageImage::BandCanvas(int bitsPerPixel, int32_t rows) {
    if (surface_) return surface_.get();
    if (width_ == 0 || height_ == 0) return nullptr;
    // A platform refuses a negative size as it refuses a huge one.
    if (width_ < 0 || height_ < 0) throw EOutOfResources("Out of system resources");
    surface_ = std::make_unique<PixelSurface>(width_, std::clamp(rows, 1, height_), bitsPerPixel);
    return surface_.get();
}

}  // namespace tarvelo::image

#include "image/PageImage.h"

#include "common/Errors.h"

namespace tarvelo::image {

PageImage::PageImage() = default;
PageImage::~PageImage() = default;

PixelSurface* PageImage::Canvas(int bitsPerPixel) {
    if (surface_) return surface_.get();
    if (width_ == 0 || height_ == 0) return nullptr;
    // A platform refuses a negative size as it refuses a huge one.
    if (width_ < 0 || height_ < 0) throw EOutOfResources("Out of system resources");
    surface_ = std::make_unique<PixelSurface>(width_, height_, bitsPerPixel);
    return surface_.get();
}

}  // namespace tarvelo::image

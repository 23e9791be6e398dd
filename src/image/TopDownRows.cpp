#include "image/TopDownRows.h"

#include <string>

#include "common/Errors.h"

namespace tarvelo::image {

void CheckTopDownRows(const char* format, const PixelSurface& surface, int32_t top, int32_t count,
                      int32_t rowsWritten, int32_t width, int32_t height) {
    if (top != rowsWritten || count > height - top)
        throw EInvalidOperation(std::string("A ") + format + " file is written top down, each row once");
    const int bpp = surface.BitsPerPixel();
    if ((bpp != 32 && bpp != 24) || surface.Width() != width)
        throw EInvalidOperation(std::string("A ") + format +
                                " file is written from a surface of its width at 32 or 24 bits a pixel");
    if (top < surface.FirstRow() || top + count > surface.FirstRow() + surface.Height())
        throw EInvalidOperation("The rows are not on the surface");
}

}  // namespace tarvelo::image

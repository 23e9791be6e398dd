#pragma once
// What a writer of a format that is written top down (PNG, JPEG) may be given next.
#include <cstdint>

#include "image/PixelSurface.h"

namespace tarvelo::image {

// The rows top .. top + count - 1 must follow the rowsWritten before them, lie within
// a picture of width x height and on the surface, which must be of that width at 32
// or 24 bits a pixel. EInvalidOperation, naming the format ("PNG"), when they are not.
void CheckTopDownRows(const char* format, const PixelSurface& surface, int32_t top, int32_t count,
                      int32_t rowsWritten, int32_t width, int32_t height);

}  // namespace tarvelo::image

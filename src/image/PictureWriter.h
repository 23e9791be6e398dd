#pragma once
// A picture file being written while the page is drawn: rows go out as their band
// arrives, and the file takes its name only when Commit has written all of it (see
// SafeFile). Destroyed before Commit, it leaves the output as it was. The writer of
// a format is had from MakePictureWriter.
#include <cstdint>

#include "image/PixelSurface.h"

namespace tarvelo::image {

class PictureWriter {
public:
    virtual ~PictureWriter() = default;
    // The page rows top .. top + count - 1 of the surface.
    // EWriteError("Stream write error. <reason>.") when writing fails.
    virtual void WriteRows(const PixelSurface& surface, int32_t top, int32_t count) = 0;
    // Writes what WriteRows has not, then gives the file its name.
    virtual void Commit(const PixelSurface& surface) = 0;
};

}  // namespace tarvelo::image

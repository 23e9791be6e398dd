#pragma once
// A picture file being written while the page is drawn: rows go out as their band
// arrives, and the file takes its name only when Commit has written all of it (see
// SafeFile). Destroyed before Commit, it leaves the output as it was.
#include <cstdint>
#include <memory>
#include <string>

#include "common/PictureFormat.h"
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

// A writer of the format for a picture of width x height; throws as SafeFile's constructor.
std::unique_ptr<PictureWriter> MakePictureWriter(PictureFormat format, const std::string& fileName, int32_t width,
                                                 int32_t height);

}  // namespace tarvelo::image

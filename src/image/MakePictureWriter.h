#pragma once
// The writer of the format asked for. It sits above the BMP, PNG and JPEG writers,
// which know only the interface they implement (PictureWriter). A JPEG takes the
// quality the run was given (common/JpegQuality.h).
#include <cstdint>
#include <memory>
#include <string>

#include "common/PictureFormat.h"
#include "image/PictureWriter.h"

namespace tarvelo::image {

// A writer of the format for a picture of width x height; throws as SafeFile's constructor.
std::unique_ptr<PictureWriter> MakePictureWriter(PictureFormat format, const std::string& fileName, int32_t width,
                                                 int32_t height);

}  // namespace tarvelo::image

/*
 * Picks the writer class for a picture format. PNG and JPEG writers get the size up front, while
 * the BMP writer takes it from the surface later, so an oversized BMP is refused only at Commit.
 */
#include "image/MakePictureWriter.h"

#include "common/JpegQuality.h"
#include "image/Bmp.h"
#include "image/Jpeg.h"
#include "image/Png.h"

namespace tarvelo::image {

std::unique_ptr<PictureWriter> MakePictureWriter(PictureFormat format, const std::string& fileName, int32_t width,
                                                 int32_t height) {
    if (format == PictureFormat::Png)
        return std::make_unique<PngFileWriter>(fileName, width, height);
    if (format == PictureFormat::Jpeg)
        return std::make_unique<JpegFileWriter>(fileName, width, height, JpegOptions::ForQuality(JpegQuality()));
    return std::make_unique<BmpFileWriter>(fileName);
}

}  // namespace tarvelo::image

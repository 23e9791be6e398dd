#include "image/MakePictureWriter.h"

#include "image/Bmp.h"
#include "image/Png.h"

namespace tarvelo::image {

std::unique_ptr<PictureWriter> MakePictureWriter(PictureFormat format, const std::string& fileName, int32_t width,
                                                 int32_t height) {
    if (format == PictureFormat::Png)
        return std::make_unique<PngFileWriter>(fileName, width, height);
    return std::make_unique<BmpFileWriter>(fileName);
}

}  // namespace tarvelo::image

#pragma once
// JPEG files: baseline JFIF, 8-bit YCbCr, written by libjpeg-turbo. Each band's rows
// go to the encoder as the band arrives (it holds no more than a row of MCUs, 8 or 16
// picture rows, of its own), and what it makes goes to the file whenever its buffer
// fills, so neither the picture nor the file is ever held whole.
#include <cstdint>
#include <memory>
#include <string>

#include "image/PictureWriter.h"
#include "image/SafeFile.h"

namespace tarvelo::image {

// The rows and columns a JPEG may have. The format's fields would hold 65,535, but
// libjpeg, which nearly every program reads JPEG files with, refuses to write or to
// read more than this.
constexpr int64_t kMaxJpegSide = 65500;

// ERangeError("The page is 800 x 130,686 pixels; a JPEG holds at most 65,500 rows:
// write a PNG"), or columns, when a JPEG cannot hold a picture of that size.
void CheckJpegSize(int64_t width, int64_t height);

struct JpegOptions {
    int quality = 90;        // libjpeg's scale, 1 .. 100
    bool fullChroma = true;  // colour at every pixel (4:4:4), not one for each 2 x 2 (4:2:0)

    // From 90 up, colour at every pixel, as ImageMagick does: there the halved colour
    // of 4:2:0 is most of what is lost, at coloured text's edges (bench/README.md).
    static JpegOptions ForQuality(int quality) { return {quality, quality >= 90}; }
};

// A JPEG file being written (see PictureWriter). Rows must come in order, top down,
// from a surface of 32 or 24 bits a pixel.
class JpegFileWriter : public PictureWriter {
public:
    // EFCreateError as SafeFile; ERangeError as CheckJpegSize.
    JpegFileWriter(const std::string& fileName, int32_t width, int32_t height, JpegOptions options = {});
    ~JpegFileWriter() override;

    // EInvalidOperation for rows out of order or another depth; EWriteError as SafeFile::WriteAt.
    void WriteRows(const PixelSurface& surface, int32_t top, int32_t count) override;
    // Writes rows not yet written from the surface and the stream's end, and gives the file its name.
    void Commit(const PixelSurface& surface) override;

private:
    class Encoder;

    SafeFile file_;
    int32_t width_;
    int32_t height_;
    JpegOptions options_;
    int32_t rowsWritten_ = 0;
    int depth_ = 0;                     // bits a pixel of the surfaces rows come from
    std::unique_ptr<Encoder> encoder_;  // started with the first rows, which give the depth
};

}  // namespace tarvelo::image

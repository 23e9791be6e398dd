#pragma once
// BMP files (BITMAPFILEHEADER + BITMAPINFOHEADER, uncompressed, bottom-up).
#include <cstdint>
#include <string>

#include "image/PictureWriter.h"
#include "image/PixelSurface.h"
#include "image/SafeFile.h"

namespace tarvelo::image {

constexpr uint32_t kBmpFileHeaderSize = 14;
constexpr uint32_t kBmpInfoHeaderSize = 40;

// Colour-table entries: 2^bpp at 8 bpp or fewer, else 0.
uint32_t BmpColourCount(int bitsPerPixel);

// Whole file: headers, colour table, pixels. UINT64_MAX when negative or
// beyond 64 bits.
uint64_t BmpFileSize(int64_t width, int64_t height, int bitsPerPixel);

// Throws ERangeError("The page is W x H pixels; that picture is too large
// to write as a BMP file") when the file size, the image size or the
// width/height would not fit their 32-bit header fields.
void CheckPictureSize(int64_t width, int64_t height, int bitsPerPixel);

// Both headers and the colour table (54 + 4*C bytes); the pixel block
// follows them unchanged. Throws as CheckPictureSize.
std::string EncodeHeaders(const PixelSurface& surface);

// A BMP file being written (see PictureWriter). Rows may come in any order, since
// each has its place in the file.
class BmpFileWriter : public PictureWriter {
public:
    // EFCreateError("Cannot create file <name>. <reason>.") when the name cannot be made or replaced.
    explicit BmpFileWriter(const std::string& fileName) : file_(fileName) {}

    // Writes the page rows top .. top + count - 1 of the surface at their place.
    // EWriteError("Stream write error. <reason>.") when writing fails.
    void WriteRows(const PixelSurface& surface, int32_t top, int32_t count) override;
    // Writes the headers and what WriteRows has not, then gives the file its name.
    // Throws as CheckPictureSize, and as SafeFile::WriteAt and SafeFile::Commit.
    void Commit(const PixelSurface& surface) override;

private:
    SafeFile file_;
    int64_t rowsWritten_ = 0;
};

}  // namespace tarvelo::image

#pragma once
// BMP files (BITMAPFILEHEADER + BITMAPINFOHEADER, uncompressed, bottom-up).
#include <cstdint>
#include <string>

#include "image/PixelSurface.h"

namespace tarvelo::image {

constexpr uint32_t kBmpFileHeaderSize = 14;
constexpr uint32_t kBmpInfoHeaderSize = 40;

// Colour-table entries: 2^bpp at 8 bpp or fewer, else 0.
uint32_t BmpColourCount(int bitsPerPixel);

// Bytes a stored row, padded to 4. Computed in 64 bits; saturates at
// UINT64_MAX. Throws EInvalidOperation for an unsupported depth.
uint64_t BmpStride(int64_t width, int bitsPerPixel);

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

// A BMP file being written: a temporary file in the output's folder that takes
// the output's name only when Commit has written all of it. Rows can be written
// while the picture is still being drawn, so the last write is short.
// Destroyed before Commit, it removes the temporary and leaves the output as it was.
class BmpFileWriter {
public:
    // Checks the name and creates the temporary; EFCreateError as WriteBmpFile.
    explicit BmpFileWriter(const std::string& fileName);
    ~BmpFileWriter();
    BmpFileWriter(const BmpFileWriter&) = delete;
    BmpFileWriter& operator=(const BmpFileWriter&) = delete;

    // Writes the page rows top .. top + count - 1 of the surface at their place.
    void WriteRows(const PixelSurface& surface, int32_t top, int32_t count);
    // Writes the headers and what WriteRows has not, then renames over the name.
    void Commit(const PixelSurface& surface);

private:
    void Discard();

    std::string fileName_;
    std::string target_;  // what the name points to
    std::string temp_;     // the temporary's name; empty while it has none
    std::string pattern_;  // for naming an unnamed temporary at Commit
    bool unnamed_ = false;
    int fd_ = -1;         // -1 when writing in place (a device or a pipe)
    int64_t rowsWritten_ = 0;
};

// Writes the picture to fileName, replacing an existing file only once the
// new one is complete (temporary file in the same folder, then rename).
// EFCreateError("Cannot create file <name>") when the name cannot be made
// or replaced; EWriteError("Stream write error") when writing fails. On
// either error an existing file is left as it was and no temporary remains.
void WriteBmpFile(const PixelSurface& surface, const std::string& fileName);

}  // namespace tarvelo::image

#pragma once
// PNG files: 8-bit RGB (colour type 2), no alpha, not interlaced. The rows are
// filtered and deflated in chunks on several threads as each band arrives; every
// chunk is deflated on its own (no history across chunks) and ends byte-aligned
// (Z_SYNC_FLUSH), so the chunks put one after another are one zlib stream, and
// each becomes one IDAT.
#include <cstdint>
#include <string>
#include <vector>

#include "image/PictureWriter.h"
#include "image/SafeFile.h"

namespace tarvelo::image {

// The PNG row filter of every row, or Adaptive: each row's own, by libpng's heuristic.
enum class PngFilter : uint8_t { None = 0, Sub = 1, Up = 2, Paeth = 4, Adaptive = 5 };

struct PngOptions {
    int level = 1;                      // zlib's, 0 .. 9; higher levels gain little (bench/README.md)
    PngFilter filter = PngFilter::Adaptive;  // near the smallest on text and on photos; bench/README.md
    int32_t chunkRows = 0;              // rows a chunk; 0: about 1 MiB of pixels
    int threads = 0;                    // 0: the processor's cores, at most 8
};

// A PNG file being written (see PictureWriter). Rows must come in order, top down,
// from a surface of 32 or 24 bits a pixel.
class PngFileWriter : public PictureWriter {
public:
    // EFCreateError as SafeFile; ERangeError for a size PNG cannot hold.
    PngFileWriter(const std::string& fileName, int32_t width, int32_t height, PngOptions options = {});

    // EInvalidOperation for rows out of order or another depth; EWriteError as SafeFile::WriteAt.
    void WriteRows(const PixelSurface& surface, int32_t top, int32_t count) override;
    // Writes rows not yet written from the surface, then the stream's end, and gives the file its name.
    void Commit(const PixelSurface& surface) override;

private:
    struct Chunk;
    void Put(const iovec* parts, int count);
    void PutChunk(const char type[4], const std::string& data);

    SafeFile file_;
    int32_t width_;
    int32_t height_;
    PngOptions options_;
    int32_t rowsWritten_ = 0;
    uint64_t position_ = 0;
    uint32_t adler_ = 1;  // of all the filtered rows so far
    std::vector<uint8_t> lastRow_;  // the last row written, as RGB: the next one's prior row
};

}  // namespace tarvelo::image

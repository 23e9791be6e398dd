#pragma once
// A small picture of a page's first screen, made from the picture's rows as they are
// written: no second capture, and no second read of a picture that may be gigabytes.
// Each pixel is the average of the picture's pixels under it (an area average), so
// that text becomes grey rather than flickering dots.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "image/PictureWriter.h"
#include "image/PixelSurface.h"

namespace tarvelo::image {

constexpr int32_t kThumbnailWidth = 400;

struct ThumbnailSize {
    int32_t width = 0;
    int32_t height = 0;
    bool operator==(const ThumbnailSize&) const = default;
};

// The thumbnail of a picture of width x height whose first screen is screenRows
// rows: that screen (or the whole picture, when shorter) scaled to at most
// kThumbnailWidth pixels wide, never up. 0 x 0 for an empty picture.
ThumbnailSize ThumbnailSizeOf(int32_t width, int32_t height, int32_t screenRows);

// Takes the picture's rows top down, each once, and keeps only what the thumbnail needs.
class Thumbnail {
public:
    Thumbnail(int32_t width, int32_t height, int32_t screenRows);
    // The picture's rows top .. top + count - 1, as far as they lie in its first
    // screen; rows already taken are passed over. Rows below a gap (rows not given)
    // are not taken. A surface of 32 or 24 bits a pixel.
    void AddRows(const PixelSurface& surface, int32_t top, int32_t count);
    // The rows the thumbnail still needs start here; complete once it is the screen's end.
    int32_t NextRow() const { return next_; }
    bool Complete() const { return next_ == screenRows_; }
    const ThumbnailSize& Size() const { return size_; }
    // Writes it as a PNG through a SafeFile; throws as PngFileWriter, and EInvalidOperation
    // when it is not complete.
    void Write(const std::string& fileName) const;

private:
    void AddRow(const uint8_t* pixels, int step);
    void FinishRow(int32_t row);

    int32_t width_;
    int32_t screenRows_;
    ThumbnailSize size_;
    int32_t next_ = 0;      // the next picture row it takes
    int32_t open_ = 0;      // the first thumbnail row not yet finished
    std::vector<uint64_t> across_;  // a picture row scaled across: 3 sums a thumbnail column
    std::vector<uint64_t> sums_;    // two thumbnail rows in the making, open_ and open_ + 1
    std::unique_ptr<PixelSurface> pixels_;
};

// Where a thumbnail went: written, or why not (the picture itself is written either way).
struct ThumbnailResult {
    bool written = false;
    std::string error;
};

// A picture writer that also makes the picture's thumbnail from the rows it writes,
// and writes it once the picture has its name. A thumbnail that cannot be made or
// written is told in result, never as a failure of the picture.
class ThumbnailWriter : public PictureWriter {
public:
    ThumbnailWriter(std::unique_ptr<PictureWriter> picture, int32_t width, int32_t height, int32_t screenRows,
                    std::string fileName, ThumbnailResult& result);
    void WriteRows(const PixelSurface& surface, int32_t top, int32_t count) override;
    void Commit(const PixelSurface& surface) override;

private:
    void Take(const PixelSurface& surface, int32_t top, int32_t count);

    std::unique_ptr<PictureWriter> picture_;
    Thumbnail thumbnail_;
    std::string fileName_;
    ThumbnailResult& result_;
};

}  // namespace tarvelo::image

#include "image/Thumbnail.h"

#include <algorithm>
#include <utility>

#include "common/Errors.h"
#include "image/Png.h"

namespace tarvelo::image {

ThumbnailSize ThumbnailSizeOf(int32_t width, int32_t height, int32_t screenRows) {
    if (width <= 0 || height <= 0)
        return {};
    const int64_t screen = screenRows > 0 ? std::min(screenRows, height) : height;
    const int64_t across = std::min(kThumbnailWidth, width);
    // Rounded to the nearest row, at least one.
    const int64_t down = std::max<int64_t>(1, (screen * across * 2 + width) / (int64_t(width) * 2));
    return {int32_t(across), int32_t(down)};
}

Thumbnail::Thumbnail(int32_t width, int32_t height, int32_t screenRows)
    : width_(std::max(width, 0)),
      screenRows_(width > 0 && height > 0 ? (screenRows > 0 ? std::min(screenRows, height) : height) : 0),
      size_(ThumbnailSizeOf(width, height, screenRows)),
      across_(size_t(size_.width) * 3),
      sums_(size_t(size_.width) * 6) {
    if (size_.width > 0)
        pixels_ = std::make_unique<PixelSurface>(size_.width, size_.height, 32);
}

void Thumbnail::AddRows(const PixelSurface& surface, int32_t top, int32_t count) {
    const int32_t first = std::max(top, next_);
    const int32_t end = std::min(top + count, screenRows_);
    // Rows past a gap would be averaged into the wrong place: they wait to be given again.
    if (first != next_ || first >= end)
        return;
    const int bpp = surface.BitsPerPixel();
    if ((bpp != 32 && bpp != 24) || surface.Width() != width_)
        throw EInvalidOperation("A thumbnail is made from a surface of its picture's width at 32 or 24 bits a pixel");
    if (first < surface.FirstRow() || end > surface.FirstRow() + surface.Height())
        throw EInvalidOperation("The rows are not on the surface");
    for (int32_t y = first; y < end; ++y)
        AddRow(surface.Row(y), bpp / 8);
}

// Picture column x spans [x * across, (x + 1) * across) and thumbnail column c
// spans [c * width, (c + 1) * width) on one scale; each adds in by their overlap, so a
// thumbnail pixel's weights add up to width across and the screen's rows down.
void Thumbnail::AddRow(const uint8_t* pixels, int step) {
    const int64_t across = size_.width, down = size_.height, rows = screenRows_;
    std::fill(across_.begin(), across_.end(), 0);
    for (int64_t x = 0; x < width_; ++x, pixels += step) {
        const int64_t start = x * across;
        const int64_t column = start / width_;
        const int64_t inFirst = std::min(start + across, (column + 1) * width_) - start;
        uint64_t* sum = &across_[size_t(column) * 3];
        for (int c = 0; c < 3; ++c) {
            // B, G, R on the surface; R, G, B here.
            const uint64_t value = pixels[2 - c];
            sum[c] += value * uint64_t(inFirst);
            if (inFirst < across)
                sum[c + 3] += value * uint64_t(across - inFirst);
        }
    }
    const int64_t start = int64_t(next_++) * down;
    const int64_t row = start / rows;
    while (open_ < row)
        FinishRow(open_++);
    // A picture row spans no more than one thumbnail row: it reaches into the next at most.
    const int64_t inFirst = std::min(start + down, (row + 1) * rows) - start;
    const size_t n = across_.size();
    for (size_t i = 0; i < n; ++i) {
        sums_[i] += across_[i] * uint64_t(inFirst);
        sums_[n + i] += across_[i] * uint64_t(down - inFirst);
    }
    if (Complete())
        while (open_ < size_.height)
            FinishRow(open_++);
}

void Thumbnail::FinishRow(int32_t row) {
    const size_t n = across_.size();
    const uint64_t weight = uint64_t(width_) * uint64_t(screenRows_);
    uint8_t* out = pixels_->Row(row);
    for (int32_t x = 0; x < size_.width; ++x, out += 4) {
        for (int c = 0; c < 3; ++c)
            out[2 - c] = uint8_t((sums_[size_t(x) * 3 + c] + weight / 2) / weight);
        out[3] = 0xFF;
    }
    std::copy(sums_.begin() + std::ptrdiff_t(n), sums_.end(), sums_.begin());
    std::fill(sums_.begin() + std::ptrdiff_t(n), sums_.end(), 0);
}

void Thumbnail::Write(const std::string& fileName) const {
    if (!pixels_ || !Complete())
        throw EInvalidOperation("The thumbnail is not complete");
    PngFileWriter file(fileName, size_.width, size_.height);
    file.Commit(*pixels_);
}

ThumbnailWriter::ThumbnailWriter(std::unique_ptr<PictureWriter> picture, int32_t width, int32_t height,
                                 int32_t screenRows, std::string fileName, ThumbnailResult& result)
    : picture_(std::move(picture)), thumbnail_(width, height, screenRows), fileName_(std::move(fileName)),
      result_(result) {
    result_ = {};
}

void ThumbnailWriter::Take(const PixelSurface& surface, int32_t top, int32_t count) {
    if (!result_.error.empty())
        return;
    try {
        thumbnail_.AddRows(surface, top, count);
    } catch (const std::exception& error) {
        result_.error = error.what();
    }
}

void ThumbnailWriter::WriteRows(const PixelSurface& surface, int32_t top, int32_t count) {
    picture_->WriteRows(surface, top, count);
    Take(surface, top, count);
}

void ThumbnailWriter::Commit(const PixelSurface& surface) {
    // What was not written band by band is on the surface now, as far as it holds it.
    const int32_t next = thumbnail_.NextRow();
    const int32_t onSurface = surface.FirstRow() + surface.Height();
    if (!thumbnail_.Complete() && next >= surface.FirstRow() && next < onSurface)
        Take(surface, next, onSurface - next);
    picture_->Commit(surface);
    if (!result_.error.empty())
        return;
    try {
        thumbnail_.Write(fileName_);
        result_.written = true;
    } catch (const std::exception& error) {
        result_.error = error.what();
    }
}

}  // namespace tarvelo::image

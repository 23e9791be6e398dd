/*
 * Works out a BMP file's size, refuses sizes that its header fields cannot hold, and writes the
 * surface's pixel block unchanged behind the headers. While the file can seek, WriteRows puts each
 * band at its final offset, and Commit adds the headers, with the whole pixel block again if rows
 * are missing. WriteRows and EncodeHeaders share HeadersSize, so bands land exactly where
 * bfOffBits points. Sizes are 64-bit and stick at the maximum, so an overflow still compares as
 * too large.
 */
#include "image/Bmp.h"

#include <sys/uio.h>

#include <limits>

#include "common/Errors.h"

namespace tarvelo::image {
namespace {

constexpr uint64_t kSaturated = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kField32 = 4294967295u;  // largest unsigned 32-bit field
constexpr int64_t kSignedField32 = std::numeric_limits<int32_t>::max();

uint64_t MulSat(uint64_t a, uint64_t b) {
    // Dividing first finds the overflow without causing it; an a of 0 cannot divide, and its
    // product is 0 anyway.
    if (a != 0 && b > kSaturated / a) return kSaturated;
    return a * b;
}

uint64_t AddSat(uint64_t a, uint64_t b) { return b > kSaturated - a ? kSaturated : a + b; }

uint64_t HeadersSize(int bitsPerPixel) {
    // At 8 bits a pixel this is 14 + 40 + 4 * 256 = 1078 bytes; at 24 or 32 there is no table and
    // it is 54.
    return kBmpFileHeaderSize + kBmpInfoHeaderSize + 4ull * BmpColourCount(bitsPerPixel);
}

// Header fields, least significant byte first.
class LittleEndian {
public:
    explicit LittleEndian(size_t capacity) { bytes_.reserve(capacity); }
    void U16(uint16_t v) { Put(v, 2); }
    void U32(uint32_t v) { Put(v, 4); }
    void I32(int32_t v) { Put(uint32_t(v), 4); }
    void U8(uint8_t v) { bytes_.push_back(char(v)); }
    std::string Take() { return std::move(bytes_); }

private:
    void Put(uint32_t v, int n) {
        for (int i = 0; i < n; ++i) bytes_.push_back(char((v >> (8 * i)) & 0xFF));
    }
    std::string bytes_;
};

}  // namespace

uint32_t BmpColourCount(int bitsPerPixel) {
    return bitsPerPixel <= 8 ? 1u << bitsPerPixel : 0u;
}

uint64_t BmpFileSize(int64_t width, int64_t height, int bitsPerPixel) {
    const uint64_t stride = BmpStride(width, bitsPerPixel);
    // A negative height must be caught before the cast below, which would turn it into a huge
    // positive number.
    if (height < 0 || stride == kSaturated) return kSaturated;
    return AddSat(HeadersSize(bitsPerPixel), MulSat(stride, uint64_t(height)));
}

void CheckPictureSize(int64_t width, int64_t height, int bitsPerPixel) {
    const uint64_t stride = BmpStride(width, bitsPerPixel);
    const uint64_t imageSize = height < 0 ? kSaturated : MulSat(stride, uint64_t(height));
    // For example, 32,768 x 32,768 at 32 bits a pixel makes 4,294,967,296 bytes, one more than the
    // field holds.
    if (width < 0 || height < 0 || width > kSignedField32 || height > kSignedField32 ||
        imageSize > kField32 || BmpFileSize(width, height, bitsPerPixel) > kField32) {
        throw ERangeError("The page is " + std::to_string(width) + " x " + std::to_string(height) +
                          " pixels; that picture is too large to write as a BMP file");
    }
}

std::string EncodeHeaders(const PixelSurface& surface) {
    const int bpp = surface.BitsPerPixel();
    // Must come first: the casts to 32 bits and the sum for bfSize lose nothing only because these
    // sizes have passed.
    CheckPictureSize(surface.Width(), surface.Height(), bpp);
    const uint32_t colours = BmpColourCount(bpp);
    const uint32_t offset = uint32_t(HeadersSize(bpp));
    const uint32_t imageSize = uint32_t(surface.SizeBytes());

    LittleEndian out(offset);
    // BITMAPFILEHEADER
    out.U8('B');
    out.U8('M');
    out.U32(offset + imageSize);  // bfSize
    out.U16(0);                   // bfReserved1
    out.U16(0);                   // bfReserved2
    out.U32(offset);              // bfOffBits
    // BITMAPINFOHEADER
    out.U32(kBmpInfoHeaderSize);  // biSize
    out.I32(surface.Width());     // biWidth
    out.I32(surface.Height());    // biHeight: positive, rows bottom-up
    out.U16(1);                   // biPlanes
    out.U16(uint16_t(bpp));       // biBitCount
    out.U32(0);                   // biCompression: BI_RGB
    out.U32(imageSize);           // biSizeImage
    out.I32(0);                   // biXPelsPerMeter
    out.I32(0);                   // biYPelsPerMeter
    out.U32(colours);             // biClrUsed
    out.U32(0);                   // biClrImportant
    // RGBQUAD colour table
    for (uint32_t rgb : surface.Palette()) {
        // An entry 0x112233 goes out as 33 22 11 00.
        out.U8(uint8_t(rgb));
        out.U8(uint8_t(rgb >> 8));
        out.U8(uint8_t(rgb >> 16));
        out.U8(0);
    }
    return out.Take();
}

void BmpFileWriter::WriteRows(const PixelSurface& surface, int32_t top, int32_t count) {
    if (!file_.Seekable() || count <= 0) return;  // in place: all of it, in order, at Commit
    const uint64_t headers = HeadersSize(surface.BitsPerPixel());
    // Bottom-up: the page's rows top .. top+count-1 are one stretch of the file.
    const uint64_t first = uint64_t(surface.Height() - top - count);
    // In a page of 100 rows, top 10 and count 20 give first = 70, so stored rows 70 to 89 are
    // written.
    const iovec rows = {const_cast<uint8_t*>(surface.Data() + first * surface.Stride()),
                        size_t(count) * surface.Stride()};
    file_.WriteAt(headers + first * surface.Stride(), &rows, 1);
    // A plain sum, so each row must be handed over once for Commit to tell a complete block. It
    // stays 0 when the file cannot seek, and Commit then writes the pixels too.
    rowsWritten_ += count;
}

void BmpFileWriter::Commit(const PixelSurface& surface) {
    const std::string headers = EncodeHeaders(surface);
    const iovec parts[2] = {{const_cast<char*>(headers.data()), headers.size()},
                            {const_cast<uint8_t*>(surface.Data()), surface.SizeBytes()}};
    // Rows already at their place need only the headers before them.
    file_.WriteAt(0, parts, rowsWritten_ == surface.Height() ? 1 : 2);
    file_.Commit();
}

}  // namespace tarvelo::image

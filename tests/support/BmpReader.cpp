/*
 * Checks a BMP file in full before anything reads a pixel from it. LoadBmp reads the whole file
 * into memory, compares its header fields with the one layout accepted here (54 bytes of headers,
 * then 32-bit rows bottom-up) and only then fills the picture. At can therefore turn a coordinate
 * straight into a byte offset, with nothing but the coordinate itself to check.
 */
#include "support/BmpReader.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace tarvelo::test {
namespace {

// Little-endian, and unchecked: the caller makes sure that at + 3 lies inside b. The uint8_t casts
// keep a byte such as 0xFF from being sign-extended over the others.
uint32_t U32(const std::string& b, size_t at) {
    return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 |
           uint32_t(uint8_t(b[at + 2])) << 16 | uint32_t(uint8_t(b[at + 3])) << 24;
}
uint16_t U16(const std::string& b, size_t at) {
    return uint16_t(uint8_t(b[at]) | uint8_t(b[at + 1]) << 8);
}

// File header plus info header; the pixels start right after them, at byte 54.
constexpr size_t kHeaders = 14 + 40;

}  // namespace

Rgb BmpPicture::At(int x, int y) const {
    // In a picture 2 wide and 3 high, (1, 0) is in the last stored row: 54 + (2 * 2 + 1) * 4 = 74.
    // Four-byte pixels leave no row padding to count.
    if (x < 0 || y < 0 || x >= width_ || y >= height_)
        throw std::out_of_range("pixel (" + std::to_string(x) + "," + std::to_string(y) +
                                ") outside " + std::to_string(width_) + " x " + std::to_string(height_));
    // Rows are stored bottom-up, each pixel as B, G, R, unused.
    const size_t at = kHeaders + (size_t(height_ - 1 - y) * size_t(width_) + size_t(x)) * 4;
    return Rgb{uint8_t(bytes_[at + 2]), uint8_t(bytes_[at + 1]), uint8_t(bytes_[at])};
}

::testing::AssertionResult LoadBmp(const std::string& path, BmpPicture& picture) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return ::testing::AssertionFailure() << "cannot open " << path;
    std::string b(std::istreambuf_iterator<char>(in), {});
    auto wrong = [&](const char* field, uint64_t got, uint64_t want) {
        return ::testing::AssertionFailure()
               << path << ": " << field << " is " << got << ", expected " << want;
    };
    // Comes first because the reads below index up to byte 49 without a check.
    if (b.size() < kHeaders) return wrong("file size", b.size(), kHeaders);
    if (b[0] != 'B' || b[1] != 'M') return ::testing::AssertionFailure() << path << ": no BM signature";
    if (U32(b, 2) != b.size()) return wrong("bfSize", U32(b, 2), b.size());
    if (U32(b, 6) != 0) return wrong("bfReserved", U32(b, 6), 0);
    if (U32(b, 10) != kHeaders) return wrong("bfOffBits", U32(b, 10), kHeaders);
    if (U32(b, 14) != 40) return wrong("biSize", U32(b, 14), 40);
    const int32_t width = int32_t(U32(b, 18));
    const int32_t height = int32_t(U32(b, 22));
    if (width <= 0) return ::testing::AssertionFailure() << path << ": biWidth " << width;
    // Positive: rows bottom-up, as the reader expects.
    if (height <= 0) return ::testing::AssertionFailure() << path << ": biHeight " << height;
    if (U16(b, 26) != 1) return wrong("biPlanes", U16(b, 26), 1);
    if (U16(b, 28) != 32) return wrong("biBitCount", U16(b, 28), 32);
    if (U32(b, 30) != 0) return wrong("biCompression", U32(b, 30), 0);
    // In 64 bits, since two large 32-bit sides would overflow; 2 x 3 gives 24.
    const uint64_t image = uint64_t(width) * uint64_t(height) * 4;
    if (U32(b, 34) != image) return wrong("biSizeImage", U32(b, 34), image);
    if (U32(b, 46) != 0) return wrong("biClrUsed", U32(b, 46), 0);
    if (b.size() != kHeaders + image) return wrong("file size", b.size(), kHeaders + image);
    // Reached only when every check has passed, so a failed load leaves the caller's picture as it
    // was.
    picture.width_ = width;
    picture.height_ = height;
    picture.bytes_ = std::move(b);
    return ::testing::AssertionSuccess();
}

}  // namespace tarvelo::test

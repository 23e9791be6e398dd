// The PNG writer, read back by zlib (every chunk's CRC, the one zlib stream with its
// Adler-32) and by Qt (the pixels).
#include <gtest/gtest.h>
#include <zlib.h>

#include <errno.h>

#include <QImage>
#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "common/Errors.h"
#include "image/FileOps.h"
#include "image/PixelSurface.h"
#include "image/Png.h"
#include "support/Scratch.h"
#include "support/ThrowsWithMessage.h"

using namespace tarvelo::image;
using tarvelo::test::ReadFile;
using tarvelo::test::WriteFile;
namespace fs = std::filesystem;

namespace {

// Reads four bytes most significant first, as PNG stores its numbers: 00 00 01 00 is 256. The cast
// to unsigned keeps bytes from 0x80 up from extending their sign. The caller sees to it that four
// bytes are there.
uint32_t U32(const std::string& s, size_t at) {
    const auto* b = reinterpret_cast<const uint8_t*>(s.data() + at);
    return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}

// Checks the chunks' order and CRCs and inflates the IDATs as one stream, which
// zlib ends only with the right Adler-32; says what is wrong.
::testing::AssertionResult WellFormed(const std::string& png, int width, int height) {
    if (png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return ::testing::AssertionFailure() << "no signature";
    std::vector<std::string> types;
    std::string stream;
    // A chunk is length, type, body and CRC: 12 bytes besides the body. Fewer than 12 bytes at the
    // end stop the loop; if IEND was cut off that way, the list of types shows it.
    for (size_t at = 8; at + 12 <= png.size();) {
        const uint32_t length = U32(png, at);
        if (at + 12 + length > png.size()) return ::testing::AssertionFailure() << "chunk past the end";
        const std::string type = png.substr(at + 4, 4);
        const auto* body = reinterpret_cast<const Bytef*>(png.data() + at + 4);
        // The CRC covers the type and the body but not the length, hence 4 + length bytes from the
        // type on.
        if (crc32(0, body, 4 + length) != U32(png, at + 8 + length))
            return ::testing::AssertionFailure() << "bad CRC in " << type << " at " << at;
        // Width and height are followed by 8 bits a channel, colour type 2 (RGB), and zeros for
        // compression, filter method and interlace. The string is given its length because its
        // zeros would end it early.
        if (type == "IHDR" && (U32(png, at + 8) != uint32_t(width) || U32(png, at + 12) != uint32_t(height) ||
                               png.substr(at + 16, 5) != std::string("\x08\x02\0\0\0", 5)))
            return ::testing::AssertionFailure() << "IHDR is not " << width << " x " << height << ", 8-bit RGB";
        if (type == "IDAT") stream += png.substr(at + 8, length);
        // Runs of one type count once, so any number of neighbouring IDATs passes, but an IDAT
        // after another chunk makes the list too long.
        if (types.empty() || types.back() != type) types.push_back(type);
        at += 12 + length;
    }
    if (types != std::vector<std::string>{"IHDR", "IDAT", "IEND"})
        return ::testing::AssertionFailure() << "chunks out of order";
    // Each row is a filter byte and three bytes a pixel; 13 x 20 gives 20 * 40 = 800. The one byte
    // more lets a stream that is too long show, as a wrong size or as zlib's buffer error.
    std::vector<Bytef> raw(size_t(height) * (size_t(width) * 3 + 1) + 1);
    uLongf rawSize = uLongf(raw.size());
    const int inflated = uncompress(raw.data(), &rawSize, reinterpret_cast<const Bytef*>(stream.data()),
                                    uLong(stream.size()));
    if (inflated != Z_OK) return ::testing::AssertionFailure() << "zlib stream: " << zError(inflated);
    if (rawSize != raw.size() - 1) return ::testing::AssertionFailure() << "stream holds " << rawSize << " bytes";
    return ::testing::AssertionSuccess();
}

// Every pixel unlike its neighbours left, above and diagonally, so that any filter
// that takes the wrong prior row or pixel shows.
void Draw(PixelSurface& s) {
    for (int32_t y = 0; y < s.Height(); ++y)
        for (int32_t x = 0; x < s.Width(); ++x) {
            uint8_t* p = s.Row(y) + size_t(x) * (s.BitsPerPixel() / 8);
            p[0] = uint8_t(x * 7 + y * 3);         // blue
            p[1] = uint8_t(x * y + 11);            // green
            p[2] = uint8_t((x ^ y) * 29 + y / 2);  // red
        }
}

void ExpectSamePixels(const QImage& image, const PixelSurface& s) {
    ASSERT_EQ(image.width(), s.Width());
    ASSERT_EQ(image.height(), s.Height());
    // Stops reporting after five wrong pixels; the test sits in the inner loop's condition, so the
    // rows that follow end at once too.
    int wrong = 0;
    for (int32_t y = 0; y < s.Height(); ++y)
        for (int32_t x = 0; x < s.Width() && wrong < 5; ++x) {
            const uint8_t* p = s.Row(y) + size_t(x) * (s.BitsPerPixel() / 8);
            const QRgb got = image.pixel(x, y);
            if (qRed(got) != p[2] || qGreen(got) != p[1] || qBlue(got) != p[0] || qAlpha(got) != 255) {
                ++wrong;
                ADD_FAILURE() << "pixel (" << x << "," << y << ")";
            }
        }
}

class PngFile : public tarvelo::test::ScratchTest {};

}  // namespace

// Rows reach the file by two ways: WriteRows for the bands listed and Commit for what is left,
// which is all of them where no band is listed. Each case writes over an older picture.
TEST_F(PngFile, DecodesToTheSurfacesPixels) {
    using Bands = std::vector<std::pair<int32_t, int32_t>>;  // top, count
    struct Case {
        const char* what;
        int32_t width, height;
        int bpp;
        PngOptions options;
        Bands bands;
    };
    const Case cases[] = {
        {"one pixel", 1, 1, 32, {}, {{0, 1}}},
        {"one column, a chunk a row", 1, 9, 32, {1, PngFilter::Up, 1, 3}, {{0, 4}, {4, 5}}},
        {"odd width, Up across chunks and bands", 7, 40, 32, {1, PngFilter::Up, 3, 4}, {{0, 10}, {10, 1}, {11, 29}}},
        {"Sub", 13, 20, 32, {1, PngFilter::Sub, 4, 4}, {{0, 7}, {7, 13}}},
        {"Paeth", 13, 20, 32, {3, PngFilter::Paeth, 4, 4}, {{0, 7}, {7, 13}}},
        {"each row its own filter", 13, 20, 32, {1, PngFilter::Adaptive, 4, 4}, {{0, 7}, {7, 13}}},
        {"no filter, level 0 (stored blocks)", 5, 6, 32, {0, PngFilter::None, 2, 2}, {{0, 6}}},
        {"24 bits a pixel", 5, 6, 24, {1, PngFilter::Up, 2, 2}, {{0, 3}, {3, 3}}},
        {"none before Commit", 9, 8, 32, {1, PngFilter::Up, 3, 2}, {}},
        {"some, the rest at Commit", 9, 8, 32, {1, PngFilter::Up, 3, 2}, {{0, 5}}},
        {"defaults, wide and many chunks", 1001, 700, 32, {}, {{0, 300}, {300, 400}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PixelSurface picture(c.width, c.height, c.bpp);
        Draw(picture);
        const std::string name = Path("page.png");
        WriteFile(name, "an older picture");
        {
            PngFileWriter writer(name, c.width, c.height, c.options);
            for (const auto& [top, count] : c.bands) writer.WriteRows(picture, top, count);
            // Until Commit the name still leads to the old picture, however many rows have been
            // handed over.
            EXPECT_EQ(ReadFile(name), "an older picture");
            writer.Commit(picture);
        }
        const std::string png = ReadFile(name);
        EXPECT_TRUE(WellFormed(png, c.width, c.height));
        QImage image;
        ASSERT_TRUE(image.loadFromData(reinterpret_cast<const uchar*>(png.data()), int(png.size()), "PNG"));
        ExpectSamePixels(image, picture);
        EXPECT_EQ(Count(), 1u);
    }
}

// As a long page is written: one band's surface moved down the page, so the row above
// a band is no longer on the surface when the band is filtered.
TEST_F(PngFile, BandsFromOneMovingSurfaceDecodeToThePage) {
    // Only the filters that look at the row above: None and Sub would pass even if the writer lost
    // it.
    for (const PngFilter filter : {PngFilter::Up, PngFilter::Paeth, PngFilter::Adaptive}) {
        SCOPED_TRACE(int(filter));
        PixelSurface page(11, 23, 32);
        Draw(page);
        PixelSurface band(11, 5, 32);
        const std::string name = Path("page.png");
        {
            PngFileWriter writer(name, 11, 23, {1, filter, 2, 3});
            // 23 rows in bands of 5: tops 0, 5, 10, 15 and 20, the last with 3 rows.
            for (int32_t top = 0; top < 23; top += 5) {
                // Comes before the copy, because moving turns the whole surface white. From here
                // on Row takes page rows, top to top + 4.
                band.MoveTo(top);
                const int32_t rows = std::min(5, 23 - top);
                for (int32_t y = top; y < top + rows; ++y) std::copy_n(page.Row(y), page.Stride(), band.Row(y));
                writer.WriteRows(band, top, rows);
            }
            // Each row is written by now, so Commit needs nothing from a band that holds only the
            // last rows.
            writer.Commit(band);
        }
        const std::string png = ReadFile(name);
        EXPECT_TRUE(WellFormed(png, 11, 23));
        QImage image;
        ASSERT_TRUE(image.loadFromData(reinterpret_cast<const uchar*>(png.data()), int(png.size()), "PNG"));
        ExpectSamePixels(image, page);
    }
}

TEST_F(PngFile, RowsOutOfOrderOffTheSurfaceOrOfAnotherDepthAreRefused) {
    PixelSurface picture(4, 6, 32);
    PixelSurface grey(4, 6, 8);
    PngFileWriter writer(Path("page.png"), 4, 6);
    // Row 0 is due first. A refused call must leave the writer as it was: after these three, rows
    // 0 to 2 are still accepted.
    EXPECT_THROW(writer.WriteRows(picture, 2, 2), tarvelo::EInvalidOperation);
    EXPECT_THROW(writer.WriteRows(picture, 0, 7), tarvelo::EInvalidOperation);
    EXPECT_THROW(writer.WriteRows(grey, 0, 2), tarvelo::EInvalidOperation);
    writer.WriteRows(picture, 0, 3);
    EXPECT_THROW(writer.WriteRows(picture, 0, 3), tarvelo::EInvalidOperation);
    // Six rows from 4 on are now on the surface, while row 3 is the next one due, so neither
    // WriteRows nor Commit can get it.
    picture.MoveTo(4);
    EXPECT_THROW(writer.WriteRows(picture, 3, 2), tarvelo::EInvalidOperation) << "row 3 is not on it";
    EXPECT_THROW(writer.Commit(picture), tarvelo::EInvalidOperation) << "row 3 is never written";
}

// Each row takes the filter its bytes suit best, by the heuristic's cost. Here each
// row is the one above plus 1: filtered Up (or Paeth, which predicts the same) it
// is all ones, the least any filter gives; unfiltered or filtered Sub it is noise.
TEST_F(PngFile, AdaptiveFilterTakesTheCheapestFilterForEachRow) {
    PixelSurface s(300, 40, 32);
    uint32_t noise = 12345;
    // A fixed generator, wrapping in 32 bits, gives the same noise on each run; bits 16 to 23 are
    // used. Four bytes a pixel fill the whole row.
    for (int32_t x = 0; x < s.Width() * 4; ++x) s.Row(0)[x] = uint8_t((noise = noise * 1103515245 + 12345) >> 16);
    // 255 + 1 wraps to 0, which is still a step of 1 to a filter, as PNG filters count modulo 256.
    for (int32_t y = 1; y < s.Height(); ++y)
        for (int32_t x = 0; x < s.Width() * 4; ++x) s.Row(y)[x] = uint8_t(s.Row(y - 1)[x] + 1);
    PngFileWriter writer(Path("rows.png"), s.Width(), s.Height(), {.level = 1, .filter = PngFilter::Adaptive});
    writer.WriteRows(s, 0, s.Height());
    writer.Commit(s);
    const std::string png = ReadFile(Path("rows.png"));
    ASSERT_TRUE(WellFormed(png, s.Width(), s.Height()));
    // The filter of each row is the first byte of its line in the inflated stream.
    std::string stream;
    for (size_t at = 8; at + 12 <= png.size(); at += 12 + U32(png, at))
        if (png.compare(at + 4, 4, "IDAT") == 0) stream += png.substr(at + 8, U32(png, at));
    const size_t line = size_t(s.Width()) * 3 + 1;
    std::vector<Bytef> raw(line * size_t(s.Height()));
    uLongf rawSize = uLongf(raw.size());
    ASSERT_EQ(uncompress(raw.data(), &rawSize, reinterpret_cast<const Bytef*>(stream.data()), uLong(stream.size())),
              Z_OK);
    // Row 0 is noise with nothing above it, so nothing is asked of its filter. Up and Paeth cost
    // the same on the others, so either passes.
    for (int32_t y = 1; y < s.Height(); ++y) {
        const int filter = raw[size_t(y) * line];
        EXPECT_TRUE(filter == int(PngFilter::Up) || filter == int(PngFilter::Paeth)) << "row " << y << ": " << filter;
    }
}

TEST_F(PngFile, FailedWriteSaysWhyAndLeavesTheOldFile) {
    const std::string name = Path("page.png");
    WriteFile(name, "old");
    PixelSurface picture(7, 5, 32);
    FileOps ops = SystemFileOps();
    ops.writev = [](int, const iovec*, int) -> ssize_t {
        errno = ENOSPC;
        return -1;
    };
    {
        PngFileWriter writer(name, 7, 5);
        // Set up after the writer, so the writer is made with the real calls and, as locals go in
        // reverse order, also cleans up with them. ops stands outside because only its address is
        // handed over.
        ScopedFileOps faults(&ops);
        EXPECT_THROW_MSG(writer.WriteRows(picture, 0, 2), tarvelo::EWriteError,
                         "Stream write error. No space left on device.");
    }
    EXPECT_EQ(ReadFile(name), "old");
    EXPECT_EQ(Count(), 1u);
}

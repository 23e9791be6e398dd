// The JPEG writer, read back by Qt's JPEG reader: the size exactly, the pixels within
// JPEG's loss; the sizes it refuses, qualities, and a write that fails.
#include <gtest/gtest.h>

#include <errno.h>

#include <QImage>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "common/Errors.h"
#include "image/FileOps.h"
#include "image/Jpeg.h"
#include "image/PixelSurface.h"
#include "support/Scratch.h"
#include "support/ThrowsWithMessage.h"

using namespace tarvelo::image;
using tarvelo::test::ReadFile;
using tarvelo::test::WriteFile;
namespace fs = std::filesystem;

namespace {

// Flat blocks of 11 x 9 pixels, each of a colour far from its neighbours', so that a
// row or a band out of place, or not yet drawn, changes a fifth of the rows or more.
void Draw(PixelSurface& s, int32_t top, int32_t count) {
    for (int32_t y = top; y < top + count; ++y)
        for (int32_t x = 0; x < s.Width(); ++x) {
            const uint32_t block = uint32_t(x / 11) * 7 + uint32_t(y / 9) * 13;
            uint8_t* p = s.Row(y) + size_t(x) * (s.BitsPerPixel() / 8);
            p[0] = uint8_t(block * 71);   // blue
            p[1] = uint8_t(block * 151);  // green
            p[2] = uint8_t(block * 37);   // red
        }
}
void Draw(PixelSurface& s) { Draw(s, s.FirstRow(), s.Height()); }

QImage Decoded(const std::string& file) {
    const std::string jpeg = ReadFile(file);
    QImage image;
    image.loadFromData(reinterpret_cast<const uchar*>(jpeg.data()), int(jpeg.size()), "JPEG");
    return image;
}

// The mean absolute difference of every channel of every pixel, or -1 for another size.
double MeanDifference(const QImage& image, const PixelSurface& s) {
    if (image.width() != s.Width() || image.height() != s.Height())
        return -1;
    double sum = 0;
    for (int32_t y = 0; y < s.Height(); ++y)
        for (int32_t x = 0; x < s.Width(); ++x) {
            const uint8_t* p = s.Row(s.FirstRow() + y) + size_t(x) * (s.BitsPerPixel() / 8);
            const QRgb got = image.pixel(x, y);
            sum += std::abs(qRed(got) - p[2]) + std::abs(qGreen(got) - p[1]) + std::abs(qBlue(got) - p[0]);
        }
    return sum / (3.0 * s.Width() * s.Height());
}

// JPEG's loss on these blocks at the default quality, about 2.5; with every row one
// off its place it is over 12.
constexpr double kLoss = 4;

class JpegFile : public tarvelo::test::ScratchTest {};

}  // namespace

TEST_F(JpegFile, DecodesToTheSurfacesPixels) {
    using Bands = std::vector<std::pair<int32_t, int32_t>>;  // top, count
    struct Case {
        const char* what;
        int32_t width, height;
        int bpp;
        JpegOptions options;
        Bands bands;
        double loss = kLoss;
    };
    const Case cases[] = {
        {"one pixel", 1, 1, 32, {}, {{0, 1}}},
        {"one column, a band a row", 1, 40, 32, {}, {{0, 1}, {1, 1}, {2, 1}, {3, 37}}},
        {"bands that end inside rows of blocks", 37, 41, 32, {}, {{0, 10}, {10, 1}, {11, 30}}},
        // Half the colour changes every 11 pixels here: most of the loss.
        {"colour for each 2 x 2 (4:2:0)", 37, 41, 32, JpegOptions::ForQuality(89), {{0, 7}, {7, 34}}, 12},
        {"24 bits a pixel", 13, 20, 24, {}, {{0, 7}, {7, 13}}},
        {"none before Commit", 30, 25, 32, {}, {}},
        {"some, the rest at Commit", 30, 25, 32, {}, {{0, 5}}},
        {"more than the encoder's buffer", 1201, 900, 32, {}, {{0, 300}, {300, 600}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PixelSurface picture(c.width, c.height, c.bpp);
        Draw(picture);
        const std::string name = Path("page.jpg");
        WriteFile(name, "an older picture");
        {
            JpegFileWriter writer(name, c.width, c.height, c.options);
            for (const auto& [top, count] : c.bands) writer.WriteRows(picture, top, count);
            EXPECT_EQ(ReadFile(name), "an older picture");
            writer.Commit(picture);
        }
        const QImage image = Decoded(name);
        ASSERT_FALSE(image.isNull());
        EXPECT_EQ(image.size(), QSize(c.width, c.height));
        EXPECT_FALSE(image.hasAlphaChannel());
        const double difference = MeanDifference(image, picture);
        EXPECT_GE(difference, 0);
        EXPECT_LE(difference, c.loss);
        EXPECT_EQ(Count(), 1u);
    }
}

// As a long page is written: one band's surface moved down the page, and whitened
// each time, so rows the encoder has not taken in before the move are lost.
TEST_F(JpegFile, BandsFromOneMovingSurfaceDecodeToThePage) {
    PixelSurface page(45, 53, 32);
    Draw(page);
    PixelSurface band(45, 7, 32);
    const std::string name = Path("page.jpg");
    {
        JpegFileWriter writer(name, 45, 53);
        for (int32_t top = 0; top < 53; top += 7) {
            band.MoveTo(top);
            const int32_t rows = std::min(7, 53 - top);
            Draw(band, top, rows);
            writer.WriteRows(band, top, rows);
        }
        writer.Commit(band);
    }
    const double difference = MeanDifference(Decoded(name), page);
    EXPECT_GE(difference, 0);
    EXPECT_LE(difference, kLoss);
}

TEST_F(JpegFile, RowsOutOfOrderOffTheSurfaceOrOfAnotherDepthAreRefused) {
    PixelSurface picture(4, 6, 32);
    PixelSurface grey(4, 6, 8);
    PixelSurface rgb(4, 6, 24);
    JpegFileWriter writer(Path("page.jpg"), 4, 6);
    EXPECT_THROW(writer.WriteRows(picture, 2, 2), tarvelo::EInvalidOperation);
    EXPECT_THROW(writer.WriteRows(picture, 0, 7), tarvelo::EInvalidOperation);
    EXPECT_THROW(writer.WriteRows(grey, 0, 2), tarvelo::EInvalidOperation);
    writer.WriteRows(picture, 0, 3);
    EXPECT_THROW(writer.WriteRows(picture, 0, 3), tarvelo::EInvalidOperation);
    EXPECT_THROW(writer.WriteRows(rgb, 3, 1), tarvelo::EInvalidOperation) << "the encoder took 32 bits a pixel";
    picture.MoveTo(4);
    EXPECT_THROW(writer.WriteRows(picture, 3, 2), tarvelo::EInvalidOperation) << "row 3 is not on it";
    EXPECT_THROW(writer.Commit(picture), tarvelo::EInvalidOperation) << "row 3 is never written";
}

// libjpeg writes and reads up to 65,500 rows and columns; a larger page says how large
// it is and what to do instead.
TEST_F(JpegFile, SizesPastWhatLibjpegReadsAreRefusedSayingWhy) {
    const struct {
        int64_t width, height;
        const char* message;  // nullptr: written
    } cases[] = {
        {800, 130686, "The page is 800 x 130,686 pixels; a JPEG holds at most 65,500 rows: write a PNG"},
        {800, 65501, "The page is 800 x 65,501 pixels; a JPEG holds at most 65,500 rows: write a PNG"},
        {70000, 600, "The page is 70,000 x 600 pixels; a JPEG holds at most 65,500 columns: write a PNG"},
        {1234567, 70000,
         "The page is 1,234,567 x 70,000 pixels; a JPEG holds at most 65,500 rows and columns: write a PNG"},
        {0, 600, "The page is 0 x 600 pixels; that picture cannot be written as a JPEG file"},
        {16, 65500, nullptr},
        {65500, 16, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
        if (c.message) {
            EXPECT_THROW_MSG(CheckJpegSize(c.width, c.height), tarvelo::ERangeError, c.message);
            continue;
        }
        EXPECT_NO_THROW(CheckJpegSize(c.width, c.height));
        PixelSurface picture(int32_t(c.width), int32_t(c.height), 32);
        Draw(picture);
        const std::string name = Path("edge.jpg");
        JpegFileWriter writer(name, int32_t(c.width), int32_t(c.height));
        writer.Commit(picture);
        const QImage image = Decoded(name);
        EXPECT_EQ(image.size(), QSize(int(c.width), int(c.height)));
    }
}

TEST_F(JpegFile, ALowerQualityMakesASmallerFile) {
    PixelSurface picture(200, 150, 32);
    Draw(picture);
    uintmax_t larger = UINTMAX_MAX;
    for (const int quality : {100, 90, 50, 1}) {
        SCOPED_TRACE(quality);
        const std::string name = Path("q" + std::to_string(quality) + ".jpg");
        JpegFileWriter writer(name, 200, 150, JpegOptions::ForQuality(quality));
        writer.Commit(picture);
        EXPECT_EQ(Decoded(name).size(), QSize(200, 150));
        EXPECT_LT(fs::file_size(name), larger);
        larger = fs::file_size(name);
    }
}

// The encoder writes when its buffer fills, while rows go in, and the rest at Commit.
TEST_F(JpegFile, FailedWriteSaysWhyAndLeavesTheOldFile) {
    FileOps ops = SystemFileOps();
    ops.writev = [](int, const iovec*, int) -> ssize_t {
        errno = ENOSPC;
        return -1;
    };
    for (const bool whileRowsGoIn : {true, false}) {
        SCOPED_TRACE(whileRowsGoIn ? "while rows go in" : "at Commit");
        const std::string name = Path("page.jpg");
        WriteFile(name, "old");
        const int32_t width = whileRowsGoIn ? 1200 : 7, height = whileRowsGoIn ? 900 : 5;
        PixelSurface picture(width, height, 32);
        Draw(picture);
        {
            JpegFileWriter writer(name, width, height);
            ScopedFileOps faults(&ops);
            if (whileRowsGoIn) {
                EXPECT_THROW_MSG(writer.WriteRows(picture, 0, height), tarvelo::EWriteError,
                                 "Stream write error. No space left on device.");
            } else {
                writer.WriteRows(picture, 0, height);
                EXPECT_THROW_MSG(writer.Commit(picture), tarvelo::EWriteError,
                                 "Stream write error. No space left on device.");
            }
        }
        EXPECT_EQ(ReadFile(name), "old");
        EXPECT_EQ(Count(), 1u);
    }
}

// The thumbnail of a picture's first screen, made from its rows as they are written:
// its size, its pixels against an area average worked out pixel by pixel, and what
// its writer does when the picture or the thumbnail cannot be written.
#include <gtest/gtest.h>

#include <QImage>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>

#include "common/Errors.h"
#include "image/Bmp.h"
#include "image/PixelSurface.h"
#include "image/Png.h"
#include "image/Thumbnail.h"
#include "support/Scratch.h"

using namespace tarvelo;
using namespace tarvelo::image;
using tarvelo::test::Exists;
using tarvelo::test::ScratchDir;

namespace {

// A pattern that changes from pixel to pixel, so that a weight put in the wrong
// place shows.
void Paint(PixelSurface& surface, int32_t y) {
    uint8_t* row = surface.Row(y);
    for (int32_t x = 0; x < surface.Width(); ++x, row += 4) {
        row[2] = uint8_t((x * 7 + y * 13) % 256);
        row[1] = uint8_t((x * x + y) % 256);
        row[0] = uint8_t(((x ^ y) * 5) % 256);
        row[3] = 0xFF;
    }
}

std::unique_ptr<PixelSurface> Whole(int32_t width, int32_t height) {
    auto surface = std::make_unique<PixelSurface>(width, height, 32);
    for (int32_t y = 0; y < height; ++y) Paint(*surface, y);
    return surface;
}

// The exact area average of one thumbnail pixel's channel, in floating point.
double Expected(const PixelSurface& picture, int32_t screen, ThumbnailSize size, int x, int y, int channel) {
    const double sx = double(picture.Width()) / size.width, sy = double(screen) / size.height;
    double sum = 0;
    for (int32_t py = int32_t(y * sy); py < std::min<int32_t>(screen, int32_t(std::ceil((y + 1) * sy))); ++py)
        for (int32_t px = int32_t(x * sx); px < std::min<int32_t>(picture.Width(), int32_t(std::ceil((x + 1) * sx)));
             ++px) {
            const double w = std::max(0.0, std::min(px + 1.0, (x + 1) * sx) - std::max(double(px), x * sx));
            const double h = std::max(0.0, std::min(py + 1.0, (y + 1) * sy) - std::max(double(py), y * sy));
            sum += w * h * picture.Row(py)[px * 4 + 2 - channel];
        }
    return sum / (sx * sy);
}

QImage Read(const std::string& file) { return QImage(QString::fromStdString(file), "PNG"); }

TEST(ThumbnailTest, SizeIsTheFirstScreenAtMostFourHundredWideNeverLarger) {
    const struct {
        int32_t width, height, screen;
        ThumbnailSize size;
    } cases[] = {
        {800, 600, 600, {400, 300}},     {1000, 750, 600, {400, 240}},  // only the first screen
        {800, 20000, 600, {400, 300}},   {800, 300, 600, {400, 150}},   // a page shorter than a screen
        {300, 1000, 600, {300, 600}},    {801, 600, 600, {400, 300}},   // never up; rounded
        {16384, 4, 600, {400, 1}},       {1280, 800, 800, {400, 250}},  // at least a row
        {0, 600, 600, {0, 0}},           {800, 0, 600, {0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
        EXPECT_EQ(ThumbnailSizeOf(c.width, c.height, c.screen), c.size);
    }
}

// Rows one band at a time (on a surface that holds one band, as a PNG's does) make
// the thumbnail that all of them at once make, and both are the area average.
TEST(ThumbnailTest, BandsMakeTheAreaAverageOfTheFirstScreen) {
    ScratchDir scratch;
    const int32_t width = 1003, height = 900, screen = 600;
    const auto picture = Whole(width, height);
    Thumbnail whole(width, height, screen);
    whole.AddRows(*picture, 0, height);
    ASSERT_TRUE(whole.Complete());
    whole.Write(scratch.File("whole.png"));

    Thumbnail banded(width, height, screen);
    PixelSurface band(width, 77, 32);
    for (int32_t top = 0; top < height; top += band.Height()) {
        band.MoveTo(top);
        const int32_t rows = std::min(band.Height(), height - top);
        for (int32_t y = top; y < top + rows; ++y) Paint(band, y);
        // A band given twice, or one past a gap, changes nothing.
        banded.AddRows(band, top, rows);
        banded.AddRows(band, top, rows);
    }
    banded.Write(scratch.File("banded.png"));
    EXPECT_EQ(test::ReadFile(scratch.File("banded.png")), test::ReadFile(scratch.File("whole.png")));

    const QImage image = Read(scratch.File("whole.png"));
    const ThumbnailSize size = whole.Size();
    ASSERT_EQ(image.width(), size.width);
    ASSERT_EQ(image.height(), size.height);
    int wrong = 0;
    for (int y = 0; y < size.height && wrong < 5; ++y)
        for (int x = 0; x < size.width && wrong < 5; ++x) {
            const QRgb pixel = image.pixel(x, y);
            const int got[3] = {qRed(pixel), qGreen(pixel), qBlue(pixel)};
            for (int c = 0; c < 3; ++c) {
                const double expected = Expected(*picture, screen, size, x, y, c);
                if (std::abs(got[c] - expected) > 0.5 + 1e-6) {
                    ADD_FAILURE() << "(" << x << "," << y << ") channel " << c << ": " << got[c] << ", not " << expected;
                    ++wrong;
                }
            }
        }

    Thumbnail gap(width, height, screen);
    gap.AddRows(*picture, 10, 100);
    EXPECT_EQ(gap.NextRow(), 0);
    EXPECT_THROW(gap.Write(scratch.File("gap.png")), EInvalidOperation);
    EXPECT_FALSE(Exists(scratch.File("gap.png")));
}

// A picture writer that fails as it takes its name, as a full disk's would.
class FailingCommit : public PictureWriter {
public:
    void WriteRows(const PixelSurface&, int32_t, int32_t) override {}
    void Commit(const PixelSurface&) override { throw EWriteError("Stream write error. No space left on device."); }
};

// The thumbnail is written once the picture has its name, and only then; one that
// cannot be written leaves the picture written and says why.
TEST(ThumbnailTest, WriterWritesTheThumbnailAfterThePictureAndNeverFailsIt) {
    ScratchDir scratch;
    const int32_t width = 800, height = 700;
    const auto picture = Whole(width, height);
    Thumbnail direct(width, height, 600);
    direct.AddRows(*picture, 0, height);
    direct.Write(scratch.File("direct.png"));

    // Rows band by band into a PNG; a BMP on a device gets them all at Commit.
    for (const bool banded : {true, false}) {
        SCOPED_TRACE(banded ? "PNG, banded" : "BMP, all at Commit");
        ThumbnailResult result;
        std::unique_ptr<PictureWriter> inner;
        if (banded)
            inner = std::make_unique<PngFileWriter>(scratch.File("page.png"), width, height);
        else
            inner = std::make_unique<BmpFileWriter>(scratch.File("page.bmp"));
        ThumbnailWriter writer(std::move(inner), width, height, 600, scratch.File("page.thumb.png"), result);
        if (banded)
            for (int32_t top = 0; top < height; top += 300) writer.WriteRows(*picture, top, std::min(300, height - top));
        writer.Commit(*picture);
        EXPECT_TRUE(result.written) << result.error;
        EXPECT_TRUE(Exists(scratch.File(banded ? "page.png" : "page.bmp")));
        EXPECT_EQ(test::ReadFile(scratch.File("page.thumb.png")), test::ReadFile(scratch.File("direct.png")));
        std::remove(scratch.File("page.thumb.png").c_str());
    }

    ThumbnailResult unwritable;
    ThumbnailWriter intoNowhere(std::make_unique<BmpFileWriter>(scratch.File("shown.bmp")), width, height, 600,
                                scratch.File("no-folder/shown.thumb.png"), unwritable);
    intoNowhere.Commit(*picture);
    EXPECT_TRUE(Exists(scratch.File("shown.bmp")));
    EXPECT_FALSE(unwritable.written);
    EXPECT_EQ(unwritable.error.rfind("Cannot create file " + scratch.File("no-folder/shown.thumb.png") + ". ", 0), 0u)
        << unwritable.error;

    ThumbnailResult failed;
    ThumbnailWriter failing(std::make_unique<FailingCommit>(), width, height, 600, scratch.File("lost.thumb.png"),
                            failed);
    EXPECT_THROW(failing.Commit(*picture), EWriteError);
    EXPECT_FALSE(failed.written);
    EXPECT_FALSE(Exists(scratch.File("lost.thumb.png")));
}

}  // namespace

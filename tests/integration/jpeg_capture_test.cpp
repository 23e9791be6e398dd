// JPEG through the built program: the BMP's pixels within JPEG's loss, TARVELO_QUALITY
// as it is taken and refused, and a page taller than a JPEG holds.
#include <gtest/gtest.h>

#include <QImage>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/TarveloTest.h"

using namespace tarvelo::test;
namespace fs = std::filesystem;

namespace {

class JpegCaptureTest : public TarveloTest {
protected:
    RunOptions With(std::vector<std::pair<std::string, std::string>> env) {
        RunOptions options = Options();
        options.env = std::move(env);
        return options;
    }
};

// Flat colours and text, at a size that is no multiple of JPEG's blocks: every pixel
// within a small mean difference of the BMP's (one row off is over 3), the size exact.
TEST_F(JpegCaptureTest, JpegHoldsTheBmpsPixelsWithinItsLoss) {
    const std::string url = server_.Url("/text-blocks.html");
    BmpPicture bmp;
    ASSERT_TRUE(Capture(url, bmp));
    WriteFile(File("out.jpg"), "an older picture");
    fs::permissions(File("out.jpg"), fs::perms(0604));
    const RunResult result = Run({"out.jpg", url, "0"});
    ASSERT_EQ(result.exitCode, 0) << result.Describe();
    EXPECT_EQ(result.err, "");
    const QImage jpeg(QString::fromStdString(File("out.jpg")), "JPEG");
    ASSERT_EQ(jpeg.width(), bmp.Width());
    ASSERT_EQ(jpeg.height(), bmp.Height());
    EXPECT_EQ(bmp.Width(), 900);
    EXPECT_EQ(bmp.Height(), 1103);
    double sum = 0;
    for (int y = 0; y < jpeg.height(); ++y)
        for (int x = 0; x < jpeg.width(); ++x) {
            const QRgb p = jpeg.pixel(x, y);
            const Rgb want = bmp.At(x, y);
            sum += std::abs(qRed(p) - want.r) + std::abs(qGreen(p) - want.g) + std::abs(qBlue(p) - want.b);
        }
    EXPECT_LE(sum / (3.0 * jpeg.width() * jpeg.height()), 1.5);
    EXPECT_EQ(fs::status(File("out.jpg")).permissions(), fs::perms(0604)) << "the old file's access";
}

// 1 and 100 are qualities, the first the smaller file; anything else stops the start,
// saying what the variable must be, with the window as with a capture.
TEST_F(JpegCaptureTest, QualityIsAWholeNumberFrom1To100) {
    const std::string url = server_.Url("/text-blocks.html");
    for (const std::string quality : {"1", "100"}) {
        SCOPED_TRACE(quality);
        const RunResult result = Run({"q" + quality + ".jpg", url, "0"}, With({{"TARVELO_QUALITY", quality}}));
        ASSERT_EQ(result.exitCode, 0) << result.Describe();
        EXPECT_EQ(QImage(QString::fromStdString(File("q" + quality + ".jpg")), "JPEG").size(), QSize(900, 1103));
    }
    EXPECT_LT(fs::file_size(File("q1.jpg")) * 2, fs::file_size(File("q100.jpg")));

    WriteFile(File("out.jpg"), "the previous picture");
    for (const std::string quality : {"0", "101", "x"}) {
        SCOPED_TRACE(quality);
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"out.jpg", url, "0"}, std::vector<std::string>{}}) {
            const RunResult result = Run(args, With({{"TARVELO_QUALITY", quality}}));
            EXPECT_EQ(result.exitCode, 1) << result.Describe();
            EXPECT_EQ(result.err, "TARVELO_QUALITY is '" + quality +
                                      "'; it must be a whole number from 1 to 100 (or unset, for 90).\n");
            EXPECT_EQ(ReadFile(File("out.jpg")), "the previous picture");
        }
    }
}

// Measured, the page is refused before the browser draws a band of it (the trace
// shows none), as a page too large for a BMP is, and the old file stays.
TEST_F(JpegCaptureTest, PageTallerThanAJpegHoldsFailsBeforeAnyBand) {
    WriteFile(File("out.jpg"), "the previous picture");
    const RunResult result =
        Run({"out.jpg", server_.Url("/jpeg-too-tall.html"), "0"}, With({{"TARVELO_TRACE", "1"}}));
    EXPECT_EQ(result.exitCode, 2) << result.Describe();
    std::istringstream lines(result.err);
    std::string said;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("[", 0) == 0)
            EXPECT_EQ(line.find("band"), std::string::npos) << line;
        else
            said += line + "\n";
    }
    EXPECT_EQ(said, "The page is 800 x 70,000 pixels; a JPEG holds at most 65,500 rows: write a PNG.\n");
    EXPECT_EQ(ReadFile(File("out.jpg")), "the previous picture");
    EXPECT_EQ(EntriesOf(scratch_.Path()), (std::vector<std::string>{"out.jpg", "tmp"}));
}

}  // namespace

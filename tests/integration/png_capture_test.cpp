// TARVELO_FORMAT through the built program: PNG pictures of the BMP's pixels, the
// BMP as it always was, values that stop the start, and names that decide over it.
#include <gtest/gtest.h>

#include <QImage>
#include <filesystem>
#include <string>
#include <vector>

#include "support/TarveloTest.h"

using namespace tarvelo::test;
namespace fs = std::filesystem;

namespace {

class PngCaptureTest : public TarveloTest {
protected:
    // Sets env as a whole, so TARVELO_FORMAT is the one variable in the list, whatever Options()
    // put there.
    RunOptions Format(const std::string& value) {
        RunOptions options = Options();
        options.env = {{"TARVELO_FORMAT", value}};
        return options;
    }
};

// tall.html is two bands high, so the second band's rows follow the first's in one stream.
TEST_F(PngCaptureTest, PngHoldsEveryPixelOfTheBmp) {
    // The BMP of the same page is the reference, so both captures must give identical pixels.
    const std::string url = server_.Url("/tall.html");
    BmpPicture bmp;
    ASSERT_TRUE(Capture(url, bmp));
    WriteFile(File("out.png"), "an older picture");
    // 0604 is a mode a new file would hardly get by default, so finding it at the end shows that
    // the old file's access was carried over.
    fs::permissions(File("out.png"), fs::perms(0604));
    const RunResult result = Run({"out.png", url, "0"}, Format("Png"));
    ASSERT_EQ(result.exitCode, 0) << result.Describe();
    EXPECT_EQ(result.err, "");
    // Naming the format keeps Qt from accepting another kind of file; a failed load gives a width
    // of 0 and stops at the next check.
    const QImage png(QString::fromStdString(File("out.png")), "PNG");
    ASSERT_EQ(png.width(), bmp.Width());
    ASSERT_EQ(png.height(), bmp.Height());
    EXPECT_FALSE(png.hasAlphaChannel());
    int wrong = 0;
    // Both loops end at the fifth wrong pixel, so that a broken picture does not flood the log
    // with millions of failures.
    for (int y = 0; y < png.height() && wrong < 5; ++y) {
        // Reading the row as QRgb needs 32 bits a pixel, which is how Qt loads an RGB PNG without
        // alpha.
        const auto* line = reinterpret_cast<const QRgb*>(png.constScanLine(y));
        for (int x = 0; x < png.width() && wrong < 5; ++x)
            if (Rgb{uint8_t(qRed(line[x])), uint8_t(qGreen(line[x])), uint8_t(qBlue(line[x]))} != bmp.At(x, y)) {
                ++wrong;
                ADD_FAILURE() << "pixel (" << x << "," << y << ") differs";
            }
    }
    EXPECT_EQ(fs::status(File("out.png")).permissions(), fs::perms(0604)) << "the old file's access";
}

TEST_F(PngCaptureTest, EmptyOrBmpWritesTheSameBmpAsUnset) {
    const std::string url = server_.Url("/blocks.html");
    ASSERT_EQ(Run({"unset.bmp", url, "0"}).exitCode, 0);
    for (const std::string value : {"", "bmp", "BMP"}) {
        SCOPED_TRACE("TARVELO_FORMAT=" + value);
        const RunResult result = Run({"out.bmp", url, "0"}, Format(value));
        ASSERT_EQ(result.exitCode, 0) << result.Describe();
        // Compared byte for byte, headers included, not just by pixels.
        EXPECT_EQ(ReadFile(File("out.bmp")), ReadFile(File("unset.bmp")));
    }
}

// A name ending in .png, .bmp, .jpg or .jpeg, in any case, is written in that format
// whatever the variable says; any other name in the variable's.
TEST_F(PngCaptureTest, TheFileNamesExtensionDecidesOverTheVariable) {
    // The first bytes of each format are enough to tell them apart. The escape \x89 ends at the P
    // because P is no hex digit.
    const std::string kPng = "\x89PNG", kBmp = "BM", kJpeg = "\xff\xd8\xff";
    fs::create_directory(File("shots.png"));
    // An ending that is not one of the four, like .gif, counts as no ending, so the variable
    // decides there too.
    const struct {
        const char* name;
        const char* variable;  // nullptr: unset
        std::string magic;
    } cases[] = {
        {"out.png", nullptr, kPng},
        {"out.bmp", "png", kBmp},
        {"out.PNG", nullptr, kPng},
        {"out.Bmp", "png", kBmp},
        {"out", "png", kPng},
        {"out", nullptr, kBmp},
        {"out.gif", "png", kPng},
        {"shots.png/out", nullptr, kBmp},  // a folder's name says nothing
        {"/dev/stdout", "png", kPng},
        {"out.jpg", nullptr, kJpeg},
        {"out.JPEG", "png", kJpeg},
        {"out.png", "jpeg", kPng},
        {"out", "jpeg", kJpeg},
        {"out", "JPG", kJpeg},
        {"/dev/stdout", "jpg", kJpeg},
    };
    const std::string url = server_.Url("/small.html");
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " with TARVELO_FORMAT " + (c.variable ? c.variable : "unset"));
        const RunResult result = Run({c.name, url, "0"}, c.variable ? Format(c.variable) : Options());
        ASSERT_EQ(result.exitCode, 0) << result.Describe();
        // For /dev/stdout the picture is the captured output itself, so any other text printed
        // ahead of it would spoil the first bytes. Wrapping the literal in std::string compares
        // the text, not two pointers.
        const std::string written = c.name == std::string("/dev/stdout") ? result.out : ReadFile(File(c.name));
        EXPECT_EQ(written.substr(0, c.magic.size()), c.magic);
    }
}

TEST_F(PngCaptureTest, UnknownFormatStopsTheStartNamingTheVariable) {
    WriteFile(File("out.png"), "the previous picture");
    // The value must match as a whole: a longer word starting with a known format or a leading
    // space is refused.
    for (const std::string value : {"gif", "png8", " png", "jpeg2000"}) {
        SCOPED_TRACE("TARVELO_FORMAT=" + value);
        // The variable is checked even when the name out.png would decide the format, and even
        // when there are no arguments at all.
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"out.png", server_.Url("/small.html"), "0"}, std::vector<std::string>{}}) {
            const RunResult result = Run(args, Format(value));
            EXPECT_EQ(result.exitCode, 1) << result.Describe();
            EXPECT_TRUE(Contains(result.err, "TARVELO_FORMAT is '" + value + "'")) << result.err;
            EXPECT_EQ(ReadFile(File("out.png")), "the previous picture");
        }
    }
}

TEST_F(PngCaptureTest, FailedPngCaptureLeavesTheOldPng) {
    WriteFile(File("out.png"), "the previous picture");
    // Nothing listens on this port, so the load itself fails: exit code 2, where a bad setting
    // gives 1.
    const std::string closed = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/";
    const RunResult result = Run({"out.png", closed, "0"}, Format("png"));
    EXPECT_EQ(result.exitCode, 2) << result.Describe();
    EXPECT_EQ(ReadFile(File("out.png")), "the previous picture");
    // The list must be exact: a half-written picture under another name beside out.png would show
    // up here. The tmp folder is the test's own.
    EXPECT_EQ(EntriesOf(scratch_.Path()), (std::vector<std::string>{"out.png", "tmp"}));
}

}  // namespace

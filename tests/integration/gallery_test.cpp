// tarvelo-batch --gallery: the gallery opened by Tarvelo itself, its thumbnails'
// pixels in the picture of it, failed pages marked, outside text never markup; what a
// signal leaves of it; the files it will not replace.
#include <gtest/gtest.h>

#include <QImage>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "support/TarveloTest.h"

using namespace tarvelo::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr Rgb kTeal{0, 160, 120};     // the fixture's block in its first screen
constexpr Rgb kPurple{160, 0, 120};   // the fixture's block below it
constexpr Rgb kMagenta{255, 0, 255};  // what markup smuggled into a text would draw
constexpr Rgb kFailed{198, 40, 40};   // a failed page's mark

// Markup that would draw a large magenta block, were it read as markup: without
// quotes, so that it does even where only its '<' is left as it is.
const std::string kMarkup = "<div style=width:600px;height:400px;background:#f0f;>x";

struct Found {
    int count = 0;
    int left = 1 << 30, top = 1 << 30, right = -1, bottom = -1;
    int Width() const { return right - left + 1; }
    int Height() const { return bottom - top + 1; }
};

Found Find(const BmpPicture& picture, Rgb colour) {
    Found found;
    for (int y = 0; y < picture.Height(); ++y)
        for (int x = 0; x < picture.Width(); ++x)
            if (picture.At(x, y) == colour) {
                ++found.count;
                found.left = std::min(found.left, x);
                found.top = std::min(found.top, y);
                found.right = std::max(found.right, x);
                found.bottom = std::max(found.bottom, y);
            }
    return found;
}

int Occurrences(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

class GalleryTest : public TarveloTest {
protected:
    GalleryTest() { fs::create_directory(File("out")); }

    RunResult Batch(std::vector<std::string> args) {
        RunResult result = RunProgram(TARVELO_BATCH_BINARY, std::move(args), Options());
        EXPECT_TRUE(NothingLeftBehind(TmpDir()));
        return result;
    }
};

TEST_F(GalleryTest, GalleryShowsEachPagesThumbnailAndMarksFailuresAsTarveloDrawsIt) {
    const std::string block = server_.Url("/gallery-block.html");
    const std::string refused = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/?" + kMarkup + "&'";
    const std::string name = kMarkup;
    // A thumbnail whose name is a folder cannot be written; its page is.
    fs::create_directory(File("out/shadowed.thumb.png"));
    WriteFile(File("list"), block + "\n"                                         // 1
                                + refused + "\n"                                 // 2, failed
                                + name + "\t" + server_.Url("/small.html") + "\n"  // 3
                                + "javascript:alert(1)\n"                        // 4, failed
                                + "shadowed\t" + server_.Url("/small.html") + "\n");  // 5
    const RunResult result = Batch({"--gallery", "--jobs", "2", "out", "list"});
    EXPECT_EQ(result.exitCode, 2) << result.Describe();
    EXPECT_TRUE(Contains(result.out, "\tThe thumbnail could not be written: Cannot create file out/shadowed.thumb.png."))
        << result.out;
    EXPECT_EQ(EntriesOf(File("out")),
              (std::vector<std::string>{"1.bmp", "1.thumb.png", name + ".bmp", name + ".thumb.png", "index.html",
                                        "shadowed.bmp", "shadowed.thumb.png"}));

    // The thumbnail is the first screen at half its size: the block, never what is below.
    const QImage thumbnail(QString::fromStdString(File("out/1.thumb.png")), "PNG");
    ASSERT_EQ(thumbnail.width(), 400);
    ASSERT_EQ(thumbnail.height(), 300);
    EXPECT_EQ(thumbnail.pixel(100, 50), qRgb(0, 160, 120));
    EXPECT_EQ(thumbnail.pixel(299, 199), qRgb(0, 160, 120));
    EXPECT_EQ(thumbnail.pixel(99, 50), qRgb(255, 255, 255));
    EXPECT_EQ(thumbnail.pixel(200, 200), qRgb(255, 255, 255));

    const std::string html = ReadFile(File("out/index.html"));
    EXPECT_TRUE(html.ends_with("</html>\n"));
    EXPECT_EQ(Occurrences(html, "<tr class=\"failed\">"), 2) << html;
    EXPECT_EQ(Occurrences(html, "<img "), 2) << html;
    EXPECT_FALSE(Contains(html, kMarkup)) << html;
    EXPECT_FALSE(Contains(html, "href=\"javascript")) << html;

    // Tarvelo's own picture of the gallery: the thumbnail's block whole, at its size,
    // the failures' marks, and no markup from outside drawn.
    BmpPicture gallery;
    ASSERT_TRUE(Capture("file://" + File("out/index.html"), gallery));
    const Found teal = Find(gallery, kTeal);
    EXPECT_EQ(teal.count, 200 * 150);
    EXPECT_EQ(teal.Width(), 200);
    EXPECT_EQ(teal.Height(), 150);
    EXPECT_EQ(Find(gallery, kPurple).count, 0);
    EXPECT_EQ(Find(gallery, kMagenta).count, 0);
    const Found failed = Find(gallery, kFailed);
    EXPECT_GT(failed.count, 0);
    // Both marks are below the first page's row.
    EXPECT_GT(failed.top, teal.bottom);

    // A PNG picture's thumbnail, from rows written band by band, is the BMP's.
    WriteFile(File("one"), block + "\n");
    fs::create_directory(File("png"));
    const RunResult png = Batch({"--gallery", "--format", "png", "png", "one"});
    EXPECT_EQ(png.exitCode, 0) << png.Describe();
    EXPECT_EQ(ReadFile(File("png/1.thumb.png")), ReadFile(File("out/1.thumb.png")));
}

// A batch stopped by Ctrl-C leaves a whole gallery of the pages done, saying so.
TEST_F(GalleryTest, InterruptedBatchLeavesACompleteGalleryOfWhatIsDone) {
    std::string list;
    for (int i = 0; i < 4; ++i) list += server_.Url("/small.html") + "\n";
    WriteFile(File("list"), list);
    ChildProcess batch(TARVELO_BATCH_BINARY, {"--gallery", "--jobs", "1", "--delay", "2", "out", "list"}, Options());
    ASSERT_TRUE(batch.WaitUntil([](const RunResult& r) { return Contains(r.out, "\n1\t0\t"); }, 60s)) << batch.Output();
    ::kill(-batch.Pid(), SIGINT);
    const RunResult result = batch.Wait();
    EXPECT_EQ(result.exitCode, 130) << result.Describe();
    EXPECT_TRUE(NothingLeftBehind(TmpDir()));
    const std::string html = ReadFile(File("out/index.html"));
    EXPECT_TRUE(html.starts_with("<!DOCTYPE html>\n"));
    EXPECT_TRUE(html.ends_with("</table>\n</body>\n</html>\n")) << html;
    EXPECT_TRUE(Contains(html, "The batch was stopped by SIGINT.")) << html;
    EXPECT_EQ(Occurrences(html, "<tr class=\"written\">"), 1) << html;
    EXPECT_TRUE(Contains(html, "<img src=\"./1.thumb.png\" width=\"400\" height=\"300\"")) << html;
    EXPECT_TRUE(Exists(File("out/1.thumb.png")));
}

// The gallery replaces neither the list nor the report, nor is it lost unsaid.
TEST_F(GalleryTest, GalleryNeverTakesTheListsOrTheReportsPlace) {
    const std::string list = server_.Url("/small.html") + "\n";
    WriteFile(File("list"), list);
    fs::create_directory(File("listed"));
    WriteFile(File("listed/index.html"), list);
    const struct {
        std::vector<std::string> args;
        std::string said;
    } cases[] = {
        {{"--report", "out/index.html", "out", "list"}, "the report 'out/index.html' is the gallery's index.html"},
        {{"--report", "out/1.thumb.png", "out", "list"}, "may be the name of a thumbnail of this batch"},
        {{"listed", "listed/index.html"}, "the list is 'listed/index.html', which the gallery would replace"},
        {{"taken", "list"}, "cannot write the gallery: Cannot create file taken/index.html. "},
    };
    fs::create_directories(File("taken/index.html"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.said);
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), "--gallery");
        const RunResult result = Batch(args);
        EXPECT_EQ(result.exitCode, 1) << result.Describe();
        EXPECT_TRUE(Contains(result.err, c.said)) << result.err;
    }
    EXPECT_EQ(ReadFile(File("listed/index.html")), list);
    EXPECT_EQ(EntriesOf(File("out")), std::vector<std::string>{});
    EXPECT_EQ(EntriesOf(File("taken")), std::vector<std::string>{"index.html"});
}

}  // namespace

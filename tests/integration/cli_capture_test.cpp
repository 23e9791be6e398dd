// Captures through the built program, run as a user runs it without a display;
// the one with a load limit of its own runs the capture job in this process.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/InProcessCapture.h"
#include "support/TarveloTest.h"

using namespace tarvelo::test;
using namespace std::chrono_literals;

namespace {

constexpr Rgb kBrown{200, 100, 50};
constexpr Rgb kMagenta{255, 0, 255};

// blocks.html: each block's corners, and the white just outside them.
const std::vector<Probe> kBlockProbes = {
    {0, 0, kRed},       {9, 9, kRed},         {10, 0, kWhite},      {0, 10, kWhite},
    {999, 749, kBlue},  {990, 740, kBlue},    {989, 749, kWhite},   {999, 739, kWhite},
    {100, 50, kGreen},  {399, 249, kGreen},   {99, 50, kWhite},     {100, 49, kWhite},
    {400, 249, kWhite}, {399, 250, kWhite},   {600, 400, kBrown},   {749, 499, kBrown},
    {750, 450, kWhite}, {700, 500, kWhite},   {500, 300, kWhite},
};

class CaptureTest : public TarveloTest {};

TEST_F(CaptureTest, BlocksComeOutAtTheirSizeWithTheirColoursInPlace) {
    server_.Route("/moved", Redirect("/blocks.html"));
    const std::vector<std::string> urls = {
        server_.Url("/blocks.html"),
        server_.Url("/moved"),  // a redirect captures where it leads
        std::string("file://") + TARVELO_FIXTURES + "/blocks.html",
    };
    for (const std::string& url : urls) {
        SCOPED_TRACE(url);
        // A file from an earlier run is replaced.
        WriteFile(File("out.bmp"), "an older picture");
        const RunResult result = Run({"out.bmp", url, "0"});
        ASSERT_EQ(result.exitCode, 0) << result.Describe();
        // A run that went well says nothing.
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "");
        BmpPicture picture;
        ASSERT_TRUE(LoadBmp(File("out.bmp"), picture));
        EXPECT_EQ(picture.Width(), 1000);
        EXPECT_EQ(picture.Height(), 750);
        ExpectPixels(picture, kBlockProbes);
    }
}

// Band i of tall.html, as the page sets it.
Rgb Band(int i) { return Rgb{uint8_t(10 + 12 * i), uint8_t(250 - 12 * i), uint8_t((53 * i) % 256)}; }

TEST_F(CaptureTest, PageTallerThanOneCaptureBandComesOutWholeToItsLastRow) {
    BmpPicture picture;
    ASSERT_TRUE(Capture(server_.Url("/tall.html"), picture));
    ASSERT_EQ(picture.Width(), 800);
    ASSERT_EQ(picture.Height(), 20000);
    // Each band's first and last rows at both edges: a band repeated, shifted by a
    // row or left blank past row 16384 shows at a band's edge.
    for (int i = 0; i < 20; ++i) {
        const int top = 1000 * i;
        const int bottom = i == 19 ? 19989 : top + 999;
        for (int y : {top, bottom, top + 500})
            for (int x : {0, 799})
                EXPECT_EQ(picture.At(x, y), Band(i)) << "band " << i << " at (" << x << "," << y << ")";
    }
    for (int y : {19990, 19999})
        for (int x : {0, 400, 799})
            EXPECT_EQ(picture.At(x, y), kBlack) << "end marker at (" << x << "," << y << ")";
}

struct SizeCase {
    const char* page;
    int width, height;
    std::vector<Probe> probes;
    friend void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.page; }
};

// Every capture lays out at 800 x 600 first; Auto Size widens the viewport to the
// page's width, keeps the layout height at 600, and captures the content size.
class AutoSizeTest : public TarveloTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(AutoSizeTest, PictureTakesThePageSize) {
    const SizeCase& c = GetParam();
    BmpPicture picture;
    ASSERT_TRUE(Capture(server_.Url(std::string("/") + c.page), picture));
    EXPECT_EQ(picture.Width(), c.width);
    EXPECT_EQ(picture.Height(), c.height);
    ExpectPixels(picture, c.probes);
}

INSTANTIATE_TEST_SUITE_P(
    Pages, AutoSizeTest,
    ::testing::Values(
        // Smaller than the viewport: the viewport's size.
        SizeCase{"small.html", 800, 600, {{0, 0, kRed}, {99, 49, kRed}, {100, 0, kWhite}, {0, 50, kWhite},
                                          {799, 599, kWhite}}},
        // Wraps to any width: stays at the first viewport's width.
        SizeCase{"responsive.html", 800, 600, {{0, 0, kGreen}, {799, 0, kGreen}, {799, 79, kGreen}}},
        SizeCase{"wide.html", 1200, 600, {{0, 0, kBlue}, {1199, 299, kBlue}, {1199, 300, kWhite},
                                          {0, 599, kWhite}}},
        // 100vh stays 600 rows, while 100% follows the widened viewport to 1000.
        SizeCase{"vh.html", 1000, 800, {{0, 0, kRed}, {999, 0, kRed}, {999, 599, kRed}, {0, 600, kBlue},
                                        {999, 799, kBlue}}}),
    [](const auto& info) {
        std::string name = info.param.page;
        return name.substr(0, name.find('.'));
    });

// Without XDG_RUNTIME_DIR Qt would make runtime-<user> in TMPDIR and leave it; the
// run's own goes with the run, in a capture and in the usage message alike. A
// runtime folder the user has is used and left as it was.
TEST_F(CaptureTest, NoRuntimeFolderIsLeftInTmpdir) {
    const std::string runtime = File("run");
    std::filesystem::create_directory(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    const struct {
        const char* what;
        std::string runtimeDir;  // XDG_RUNTIME_DIR; "": unset, as Qt takes an empty one
        std::vector<std::string> args;
    } cases[] = {
        {"a capture", "", {"out.bmp", server_.Url("/small.html"), "0"}},
        {"the usage message", "", {"out.bmp"}},
        {"a capture with the user's folder", runtime, {"out.bmp", server_.Url("/small.html"), "0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RunOptions options = Options();
        options.env = {{"XDG_RUNTIME_DIR", c.runtimeDir}};
        const RunResult result = Run(c.args, options);  // Run checks TMPDIR
        EXPECT_EQ(result.exitCode, 0) << result.Describe();
        EXPECT_EQ(EntriesOf(TmpDir()), std::vector<std::string>{});
        EXPECT_EQ(EntriesOf(runtime), std::vector<std::string>{});
    }
}

TEST_F(CaptureTest, DelayIsWaitedOutAfterTheDocumentCompleted) {
    // The page arrives 1.5 s late and turns blue 1.5 s after it appears: only a delay
    // counted from the completed document catches it blue.
    HttpResponse late;
    late.body = ReadFile(TARVELO_FIXTURES "/animated.html");
    late.delayMs = 1500;
    server_.Route("/late.html", late);
    const RunResult result = Run({"out.bmp", server_.Url("/late.html"), "2"});
    ASSERT_EQ(result.exitCode, 0) << result.Describe();
    EXPECT_GE(result.elapsed, 3500ms);
    BmpPicture picture;
    ASSERT_TRUE(LoadBmp(File("out.bmp"), picture));
    EXPECT_EQ(picture.At(10, 10), kBlue);
}

TEST_F(CaptureTest, ErrorPageWithABodyIsCaptured) {
    HttpResponse missing;
    missing.status = 404;
    missing.body = ReadFile(TARVELO_FIXTURES "/notfound.html");
    server_.Route("/missing", missing);
    // Drawn as the browser shows it, and said: it is likely not the page meant.
    const RunResult result = Run({"out.bmp", server_.Url("/missing"), "0"});
    ASSERT_EQ(result.exitCode, 0) << result.Describe();
    EXPECT_EQ(result.err, "the server answered 404 Not Found\n");
    BmpPicture picture;
    ASSERT_TRUE(LoadBmp(File("out.bmp"), picture));
    EXPECT_EQ(picture.Width(), 800);
    EXPECT_EQ(picture.Height(), 600);
    ExpectPixels(picture, {{0, 0, kMagenta}, {199, 99, kMagenta}, {400, 300, Rgb{10, 200, 30}}});
}

// A section that is laid out only once the page is readied may ask for a web font
// nothing asked for before; the page is measured with that font, however slowly it
// comes, never with the fallback's lines and white below.
TEST_F(CaptureTest, TextRevealedWithAFontOfItsOwnIsMeasuredWithThatFont) {
    std::string lines;
    for (int i = 0; i < 200; ++i) lines += "line " + std::to_string(i) + "<br>";
    HttpResponse page;
    page.body = "<!doctype html><style>@font-face { font-family: Late; src: url(/late.ttf) }"
                " body { margin: 0 } section { content-visibility: auto; contain-intrinsic-size: auto 500px;"
                " font: 40px Late, 'Liberation Mono'; line-height: normal }</style>"
                "<div style='height: 2000px'></div><section>" + lines + "</section>";
    server_.Route("/revealed.html", page);
    const auto heightWith = [&](int fontDelayMs, bool font) {
        HttpResponse face{200, "font/ttf", {}, font ? ReadFile("/usr/share/fonts/truetype/liberation/LiberationSerif-Regular.ttf") : ""};
        face.delayMs = fontDelayMs;
        server_.Route("/late.ttf", face);
        BmpPicture picture;
        EXPECT_TRUE(Capture(server_.Url("/revealed.html"), picture));
        return picture.Height();
    };
    const int loaded = heightWith(0, true);
    // The fallback's lines are of another height: the case tells the two apart.
    ASSERT_NE(heightWith(0, false), loaded);
    EXPECT_EQ(heightWith(1500, true), loaded);
}

// The job's own stop, in this process with a load limit of 1.5 s. The job is held
// until the page's first block is in, so the stop never comes before it, however
// slow the machine.
TEST_F(CaptureTest, LoadThatNeverEndsIsStoppedAndCapturedAsFarAsItCame) {
    const std::string head = ReadFile(TARVELO_FIXTURES "/stalled-head.html");
    ASSERT_FALSE(head.empty());
    HttpResponse stalled;
    stalled.body = head + "<div style=\"height:100px; background:rgb(0,0,255)\"></div></body></html>\n";
    stalled.stallAfter = head.size();
    server_.Route("/stalled", stalled);
    InProcessCapture capture(TmpDir(), {.load = 1500ms});
    capture.OnceWaiting([&] { return capture.PageHolds("rgb(0,128,0)"); });
    ASSERT_NO_THROW(capture.Capture(server_.Url("/stalled"), File("out.bmp")));
    EXPECT_EQ(capture.Host().notices,
              std::vector<std::string>{"The page had not finished loading after 1.5 seconds; it was stopped "
                                       "and is captured as far as it came."});
    EXPECT_TRUE(capture.Close());
    BmpPicture picture;
    ASSERT_TRUE(LoadBmp(File("out.bmp"), picture));
    EXPECT_EQ(picture.Width(), 800);
    EXPECT_EQ(picture.Height(), 600);
    ExpectPixels(picture, {{0, 0, kGreen}, {299, 99, kGreen}, {300, 0, kWhite}, {0, 100, kWhite}});
}

}  // namespace

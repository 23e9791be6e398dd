// The picture is what Chrome shows: each fixture page is compared, pixel for pixel,
// with the picture full Chromium draws of it at the same size through its own
// --screenshot. Deferred sections and images that decode late are drawn as a reader
// scrolling through the page sees them, which --screenshot itself gets wrong.
#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <QPainter>
#include <QBuffer>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "browser/ChromiumProcess.h"
#include "support/TarveloTest.h"

using namespace tarvelo::test;

namespace {

const std::string kDir = TARVELO_FIXTURES "/parity/";

bool IsHeadlessShell(const std::string& binary) { return binary.find("headless-shell") != std::string::npos; }

// Full Chromium's own picture of url in a window of width x height, as a PNG; its
// profile and TMPDIR in folder.
::testing::AssertionResult ChromiumScreenshot(const std::string& binary, const std::string& url, int width,
                                              int height, const std::string& folder, const std::string& png) {
    const std::string profile = folder + "/profile";
    std::filesystem::create_directories(folder + "/tmp");
    std::vector<std::string> args = {
        "--headless", "--disable-gpu", "--hide-scrollbars", "--no-first-run",
        "--disable-background-networking", "--disable-component-update", "--disable-sync",
        "--user-data-dir=" + profile, "--screenshot=" + png,
        "--window-size=" + std::to_string(width) + "," + std::to_string(height)};
    if (geteuid() == 0)
        args.push_back("--no-sandbox");
    args.push_back(url);
    RunOptions options;
    options.tmpDir = folder + "/tmp";
    // Its crash handler outlives it, holding whatever output it was given; it names
    // the profile, and is ended below.
    options.readOut = options.readErr = false;
    const RunResult run = RunProgram(binary, args, options);
    KillProcessesNaming(profile);
    if (!Exists(png))
        return ::testing::AssertionFailure() << "Chromium drew no reference picture of " << url << ": "
                                             << run.Describe();
    return ::testing::AssertionSuccess();
}

// Pixels whose channels differ by more than antialiasing does.
int64_t DifferingPixels(const BmpPicture& picture, const QImage& reference) {
    int64_t differing = 0;
    for (int y = 0; y < picture.Height(); ++y) {
        const QRgb* row = reinterpret_cast<const QRgb*>(reference.constScanLine(y));
        for (int x = 0; x < picture.Width(); ++x) {
            const Rgb p = picture.At(x, y);
            const QRgb r = row[x];
            if (std::abs(p.r - qRed(r)) > 8 || std::abs(p.g - qGreen(r)) > 8 || std::abs(p.b - qBlue(r)) > 8)
                ++differing;
        }
    }
    return differing;
}

class ParityTest : public TarveloTest {
protected:
    void SetUp() override {
        browser_ = tarvelo::browser::FindChromium();
        if (browser_.empty() || IsHeadlessShell(browser_))
            GTEST_SKIP() << "full Chromium is not installed";
    }

    // Serves a fixture with {{VISIBILITY}} replaced.
    std::string Serve(const std::string& name, const std::string& visibility) {
        HttpResponse page;
        page.body = ReadFile(kDir + name);
        EXPECT_FALSE(page.body.empty()) << name;
        for (size_t at; (at = page.body.find("{{VISIBILITY}}")) != std::string::npos;)
            page.body.replace(at, 14, visibility);
        const std::string route = "/parity/" + visibility + "/" + name;
        server_.Route(route, page);
        return server_.Url(route);
    }

    std::string browser_;
};

TEST_F(ParityTest, PicturesEqualFullChromiumsOwn) {
    server_.Route("/parity/face.ttf",
                  {200, "font/ttf", {}, ReadFile("/usr/share/fonts/truetype/liberation/LiberationSerif-Italic.ttf")});
    struct Case {
        const char* page;
        const char* what;
        // The reference is drawn of the page with sections visible from the start,
        // as a reader who scrolled to them sees them.
        const char* referenceVisibility = "auto";
    };
    const Case cases[] = {
        {"text.html", "monospace blocks and inline code in running text"},
        {"webfont.html", "a web font"},
        {"hover.html", "a :hover style on the element in the top-left corner"},
        {"sections.html", "sections with content-visibility: auto", "visible"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BmpPicture picture;
        ASSERT_TRUE(Capture(Serve(c.page, "auto"), picture));
        const std::string png = File("reference" + std::to_string(++n) + ".png");
        ASSERT_TRUE(ChromiumScreenshot(browser_, Serve(c.page, c.referenceVisibility), picture.Width(),
                                       picture.Height(), File("reference" + std::to_string(n)), png));
        const QImage reference = QImage(QString::fromStdString(png)).convertToFormat(QImage::Format_RGB32);
        ASSERT_EQ(picture.Width(), reference.width());
        ASSERT_EQ(picture.Height(), reference.height());
        EXPECT_EQ(DifferingPixels(picture, reference), 0);
    }
}

TEST_F(ParityTest, ALargeImageThatDecodesAsynchronouslyFarDownIsDrawn) {
    // 3000 x 2000 in four coloured quarters, shown at half size 10,000 rows down.
    QImage quarters(3000, 2000, QImage::Format_RGB32);
    const QColor colours[] = {QColor(220, 20, 60), QColor(30, 144, 255), QColor(255, 215, 0), QColor(46, 139, 87)};
    {
        QPainter painter(&quarters);
        for (int i = 0; i < 4; ++i)
            painter.fillRect((i % 2) * 1500, (i / 2) * 1000, 1500, 1000, colours[i]);
    }
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    ASSERT_TRUE(quarters.save(&buffer, "JPEG", 90));
    server_.Route("/big.jpg", {200, "image/jpeg", {}, jpeg.toStdString()});
    HttpResponse page;
    page.body = "<!doctype html><body style='margin:0'><div style='height:10000px'></div>"
                "<img src='/big.jpg' decoding='async' width='1500' height='1000' style='display:block'></body>";
    server_.Route("/far-image", page);

    BmpPicture picture;
    ASSERT_TRUE(Capture(server_.Url("/far-image"), picture));
    ASSERT_EQ(picture.Width(), 1500);
    ASSERT_EQ(picture.Height(), 11000);
    for (int i = 0; i < 4; ++i) {
        const int x = (i % 2) * 750 + 375, y = 10000 + (i / 2) * 500 + 250;
        const Rgb at = picture.At(x, y);
        const QColor want = colours[i];
        EXPECT_TRUE(std::abs(at.r - want.red()) <= 8 && std::abs(at.g - want.green()) <= 8 &&
                    std::abs(at.b - want.blue()) <= 8)
            << "quarter " << i << " at (" << x << "," << y << ") is " << at;
    }
}

}  // namespace

// Manual Size is chosen in the window, not on the command line, so it is driven
// here through the capture job with the real Chromium renderer, in this process.
// (The window class lives in tarvelo_ui, which this test program does not link.)
#include <gtest/gtest.h>

#include <QTimer>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "browser/ChromiumRenderer.h"
#include "capture/CaptureJob.h"
#include "common/Errors.h"
#include "support/BmpReader.h"
#include "support/HttpServer.h"
#include "support/Leftovers.h"
#include "support/Scratch.h"
#include "support/ScriptedHost.h"

using namespace tarvelo::test;
using tarvelo::capture::CaptureJob;

namespace {

constexpr Rgb kBrown{200, 100, 50};

class ManualSizeTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directory(tmpDir_);
        // The renderer puts its profile folder in TMPDIR: one of this test's own.
        if (const char* old = std::getenv("TMPDIR")) oldTmp_ = old;
        setenv("TMPDIR", tmpDir_.c_str(), 1);
        renderer_ = std::make_unique<tarvelo::browser::ChromiumRenderer>();
        job_ = std::make_unique<CaptureJob>(*renderer_, timer2_, boxes_, 32);
    }
    void TearDown() override {
        job_.reset();
        renderer_.reset();
        if (oldTmp_) setenv("TMPDIR", oldTmp_->c_str(), 1);
        else unsetenv("TMPDIR");
        EXPECT_TRUE(NothingLeftBehind(tmpDir_));
    }

    void Choose(bool manual, const char* width = "800", const char* height = "600") {
        boxes_.choice = {manual, QString::fromLatin1(width), QString::fromLatin1(height)};
    }
    void CapturePage(const std::string& url, const std::string& file) {
        job_->CapturePage(QString::fromStdString(url), file, 0);
    }

    ScratchDir scratch_;
    std::string tmpDir_ = scratch_.File("tmp");
    std::optional<std::string> oldTmp_;
    HttpServer server_;
    QTimer timer2_;
    ScriptedHost boxes_;
    std::unique_ptr<tarvelo::browser::ChromiumRenderer> renderer_;
    std::unique_ptr<CaptureJob> job_;
};

TEST_F(ManualSizeTest, PictureHasTheSizeInTheBoxes) {
    struct Case {
        const char* page;
        const char* width;
        const char* height;
        std::vector<Probe> probes;
    };
    const std::vector<Case> cases = {
        // Smaller than the page: its top-left part, the brown block cut at the edge.
        {"/blocks.html", "640", "480",
         {{0, 0, kRed}, {399, 249, kGreen}, {600, 400, kBrown}, {639, 479, kBrown}, {599, 479, kWhite}}},
        // The page is laid out in a viewport of that size: its 100% x 100vh block
        // fills the whole picture.
        {"/vh.html", "1200", "900", {{0, 0, kRed}, {1199, 0, kRed}, {0, 899, kRed}, {1199, 899, kRed}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.page) + " " + c.width + " x " + c.height);
        Choose(true, c.width, c.height);
        const std::string file = scratch_.File(std::string(c.width) + ".bmp");
        ASSERT_NO_THROW(CapturePage(server_.Url(c.page), file));
        BmpPicture picture;
        ASSERT_TRUE(LoadBmp(file, picture));
        EXPECT_EQ(picture.Width(), std::stoi(c.width));
        EXPECT_EQ(picture.Height(), std::stoi(c.height));
        ExpectPixels(picture, c.probes);
    }
}

TEST_F(ManualSizeTest, SizeThatCannotBeUsedFailsBeforeAnythingIsLoadedOrWritten) {
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"0", "480"}, {"640", "0"}, {"abc", "480"}, {"640", "abc"}, {"", "480"}, {"-640", "480"},
    };
    const std::string file = scratch_.File("out.bmp");
    for (const auto& [width, height] : cases) {
        SCOPED_TRACE(std::string("'") + width + "' x '" + height + "'");
        Choose(true, width, height);
        EXPECT_THROW(CapturePage(server_.Url("/blocks.html"), file), tarvelo::Exception);
        EXPECT_FALSE(Exists(file));
    }
    EXPECT_TRUE(server_.Requests().empty());
}

// The window keeps one renderer for all its captures: nothing of one may carry over
// to the next, not a manual viewport, not a failed load.
TEST_F(ManualSizeTest, CapturesInARowOnOneRendererAreIndependent) {
    BmpPicture picture;
    Choose(true, "640", "480");
    ASSERT_NO_THROW(CapturePage(server_.Url("/blocks.html"), scratch_.File("1.bmp")));

    Choose(false);
    ASSERT_NO_THROW(CapturePage(server_.Url("/blocks.html"), scratch_.File("2.bmp")));
    ASSERT_TRUE(LoadBmp(scratch_.File("2.bmp"), picture));
    EXPECT_EQ(picture.Width(), 1000);
    EXPECT_EQ(picture.Height(), 750);

    const std::string closed = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/";
    EXPECT_THROW(CapturePage(closed, scratch_.File("3.bmp")), tarvelo::ELoadError);
    EXPECT_FALSE(Exists(scratch_.File("3.bmp")));

    ASSERT_NO_THROW(CapturePage(server_.Url("/small.html"), scratch_.File("4.bmp")));
    ASSERT_TRUE(LoadBmp(scratch_.File("4.bmp"), picture));
    EXPECT_EQ(picture.Width(), 800);
    EXPECT_EQ(picture.Height(), 600);
    EXPECT_EQ(picture.At(0, 0), kRed);
}

}  // namespace

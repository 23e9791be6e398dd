// The capture job's own logic, driven by a scripted renderer: the order of its
// steps, the sizes it asks for, and how it fails.
#include "capture/CaptureJob.h"
#include "common/Errors.h"
#include "common/Interrupt.h"
#include "common/OnExit.h"
#include "common/PictureFormat.h"
#include "support/BmpReader.h"
#include "support/Scratch.h"
#include "support/ScriptedHost.h"
#include "support/ScriptedRenderer.h"
#include "support/ThrowsWithMessage.h"

#include <QImage>
#include <QTimer>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using tarvelo::capture::CaptureJob;
using tarvelo::capture::SizeChoice;
using tarvelo::test::BmpPicture;
using tarvelo::test::ReadFile;
using tarvelo::test::ScratchDir;
using tarvelo::test::ScriptedHost;
using tarvelo::test::ScriptedRenderer;
using tarvelo::test::WriteFile;

namespace {

// Every Run builds a new CaptureJob, but the renderer, host, timer and scratch directory live as
// long as the test. A test scripts renderer_ and host_ first, calls Run, then reads the renderer's
// log and the file. Log and counters carry over from one Run to the next, so a test that runs
// several cases has to reset what it compares.
class CaptureJobTest : public ::testing::Test {
protected:
    void Run(int32_t delay = 0) {
        CaptureJob job(renderer_, timer2_, host_, 32, limits_);
        job.CapturePage("http://127.0.0.1/page", file_, delay);
    }
    // The width and height of the written picture.
    std::pair<int, int> WrittenSize() {
        BmpPicture picture;
        // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and so
        // do not compile in a function that returns one.
        EXPECT_TRUE(LoadBmp(file_, picture));
        return {picture.Width(), picture.Height()};
    }

    // Handed to the job as it is built, so a test changes it before Run.
    tarvelo::capture::JobLimits limits_;
    ScriptedRenderer renderer_;
    QTimer timer2_;
    ScriptedHost host_;
    ScratchDir scratch_;
    // Must stay declared after scratch_: members are initialised in the order of their
    // declaration, and this one calls scratch_ at once.
    std::string file_ = scratch_.File("out.bmp");
};

// The first measure, at 800x600, finds 1200 x 3000. Only the viewport's width follows the page,
// hence 1200x600, and the second measure finds nothing new, so the full height of 3000 goes to the
// draw.
TEST_F(CaptureJobTest, AutoSizeWidensToThePageAndCapturesItsFullHeight) {
    renderer_.extents = {{1200, 3000}};
    Run();
    EXPECT_EQ(renderer_.log, (std::vector<std::string>{"viewport 800x600", "navigate http://127.0.0.1/page",
                                                       "hold", "prepare", "measure", "viewport 1200x600",
                                                       "measure", "draw 1200x3000", "band 0+3000", "release"}));
    EXPECT_EQ(WrittenSize(), std::make_pair(1200, 3000));
}

TEST_F(CaptureJobTest, APageThatKeepsChangingKeepsItsLastMeasure) {
    // Six sizes, each different from the one before, so two measures in a row never agree and only
    // the job's own cap can end the measuring.
    renderer_.extents = {{900, 1000}, {950, 1100}, {1000, 1200}, {1050, 1300}, {1100, 1400}, {1150, 1500}};
    Run();
    // The cap is five measures: the fifth size, 1100x1400, is the one drawn, and the sixth is
    // never asked for.
    EXPECT_EQ(renderer_.measured, 5u);
    // Counted from the end, since the steps before vary with the measuring: one band and the
    // release follow the draw.
    EXPECT_EQ(renderer_.log.end()[-3], "draw 1100x1400");
}

// The page is still measured once, but its 1200 x 3000 gives way to the typed size in both the
// viewport and the draw. Blanks before the number are accepted, as in "  640"; a blank after it is
// refused, as RefusedInputLoadsAndWritesNothing shows.
TEST_F(CaptureJobTest, ManualSizeSetsTheViewportExactly) {
    renderer_.extents = {{1200, 3000}};
    host_.choice = {true, "  640", "480"};
    Run();
    EXPECT_EQ(renderer_.log, (std::vector<std::string>{"viewport 800x600", "navigate http://127.0.0.1/page",
                                                       "hold", "prepare", "measure", "viewport 640x480",
                                                       "draw 640x480", "band 0+480", "release"}));
    EXPECT_EQ(WrittenSize(), std::make_pair(640, 480));
}

TEST_F(CaptureJobTest, RefusedInputLoadsAndWritesNothing) {
    struct Case {
        const char* name;
        SizeChoice choice;
        int32_t delay;
        const char* message;
    };
    // Text that is no integer and an integer out of range fail with different messages: '-5'
    // parses and is then refused, '800px' does not parse. The delay's bound comes from a timer
    // that counts milliseconds in a 32-bit int: 2147483 s are 2147483000 ms and fit below
    // 2147483647, while 2147484 s do not.
    const Case cases[] = {
        {"zero width", {true, "0", "600"}, 0, "The width must be a whole number greater than 0; '0' is not"},
        {"negative height", {true, "800", "-5"}, 0, "The height must be a whole number greater than 0; '-5' is not"},
        {"no number", {true, "800px", "600"}, 0, "'800px' is not a valid integer value"},
        {"trailing blank", {true, "800 ", "600"}, 0, "'800 ' is not a valid integer value"},
        {"empty box", {true, "800", ""}, 0, "'' is not a valid integer value"},
        {"negative delay", {}, -1, "The delay must be between 0 and 2147483 seconds; -1 is not"},
        {"delay past the timer", {}, 2147484, "The delay must be between 0 and 2147483 seconds; 2147484 is not"},
    };
    WriteFile(file_, "old");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        renderer_.log.clear();
        host_.choice = c.choice;
        EXPECT_THROW_MSG(Run(c.delay), tarvelo::Exception, c.message);
        // Not even the first "viewport 800x600" is logged, so the input is checked before the
        // renderer is touched.
        EXPECT_TRUE(renderer_.log.empty());
        EXPECT_EQ(ReadFile(file_), "old");
    }
}

TEST_F(CaptureJobTest, FailedLoadRaisesItsReasonAndKeepsTheOldFile) {
    WriteFile(file_, "old");
    renderer_.loadError = "Cannot load http://127.0.0.1/page: net::ERR_CONNECTION_REFUSED";
    EXPECT_THROW_MSG(Run(), tarvelo::ELoadError, "Cannot load http://127.0.0.1/page: net::ERR_CONNECTION_REFUSED");
    EXPECT_EQ(fs::file_size(file_), 3u);
    // The load's error ends the job before the page is measured.
    EXPECT_EQ(renderer_.measured, 0u);
}

TEST_F(CaptureJobTest, DocumentThatFailsWhileItIsDrawnWritesNothingAndLetsThePageGo) {
    WriteFile(file_, "old");
    renderer_.failWhileDrawing = "Cannot load http://127.0.0.1/page: net::ERR_CONNECTION_RESET";
    EXPECT_THROW_MSG(Run(), tarvelo::ELoadError, "Cannot load http://127.0.0.1/page: net::ERR_CONNECTION_RESET");
    EXPECT_EQ(fs::file_size(file_), 3u);
    // The page is held from before the measuring, so a failure in the middle of the draw must
    // still pass through the release.
    EXPECT_EQ(renderer_.log.back(), "release");
}

// The browser gets the whole address; the progress line quotes its first characters.
TEST_F(CaptureJobTest, ProgressQuotesALongAddressCut) {
    // 17 characters and 300 more make 317. The progress line keeps 197 of them and adds three
    // dots, 200 in all.
    const std::string address = "http://127.0.0.1/" + std::string(300, 'p');
    CaptureJob job(renderer_, timer2_, host_, 32, limits_);
    job.CapturePage(QString::fromStdString(address), file_, 0);
    // Entry 0 is the first viewport, so the navigation is entry 1.
    EXPECT_EQ(renderer_.log.at(1), "navigate " + address);
    ASSERT_FALSE(host_.progress.empty());
    EXPECT_EQ(host_.progress.front(), "loading " + address.substr(0, 197) + "...");
}

TEST_F(CaptureJobTest, LoadThatNeverEndsIsStoppedAndCaptured) {
    // Not a whole number of seconds on purpose: 2500 ms are shown as "of 3", and the wait lasts
    // long enough for the count to reach 2.
    limits_.load = std::chrono::milliseconds(2500);
    renderer_.completes = false;
    Run();
    // Its seconds are counted against the limit while it loads.
    EXPECT_NE(std::find(host_.progress.begin(), host_.progress.end(), "loading http://127.0.0.1/page (2 s of 3)"),
              host_.progress.end());
    EXPECT_NE(std::find(renderer_.log.begin(), renderer_.log.end(), "stop"), renderer_.log.end());
    // Running out of time is a notice to the user and not an error: the load is stopped, and what
    // has arrived is captured.
    ASSERT_EQ(host_.notices.size(), 1u);
    EXPECT_NE(host_.notices[0].find("had not finished loading"), std::string::npos);
    EXPECT_TRUE(fs::exists(file_));
}

TEST_F(CaptureJobTest, DelayIsWaitedOutAfterTheDocument) {
    Run(1);
    // A variable of the namespace, not of the job, so it can still be read when Run's job is gone.
    EXPECT_TRUE(tarvelo::capture::DelayElapsed);
    EXPECT_FALSE(timer2_.isActive());
    EXPECT_EQ(timer2_.interval(), 1000);
    EXPECT_TRUE(fs::exists(file_));
}

TEST_F(CaptureJobTest, TerminatingEndsTheWaitsAndTheJobStillWrites) {
    // The load never completes and a delay of 10 s is asked for, so both waits would have to be
    // cut short.
    renderer_.completes = false;
    host_.terminating = true;
    Run(10);
    EXPECT_TRUE(fs::exists(file_));
}

TEST_F(CaptureJobTest, InterruptEndsTheJobWithoutWriting) {
    renderer_.completes = false;
    // The callback runs only once something turns the event loop, which here is the job's own wait
    // for a load that never completes.
    QTimer::singleShot(10, [] { tarvelo::RaiseInterrupt(SIGTERM); });
    EXPECT_THROW(Run(), tarvelo::EAbort);
    // The interrupt is kept outside the fixture, so leaving it raised would reach into later
    // tests.
    tarvelo::ClearInterrupt();
    EXPECT_FALSE(fs::exists(file_));
}

// A browser that dies is the browser's failure, not the page's, at whichever step.
TEST_F(CaptureJobTest, RendererThatDiesEndsTheJobWithARendererError) {
    struct Case {
        const char* name;
        int32_t delay;
        bool completes;
    };
    const Case cases[] = {{"during the load", 0, false}, {"during the delay", 5, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        renderer_.completes = c.completes;
        // With renderer_ as the timer's context, Qt drops the callback if renderer_ is destroyed
        // before it fires.
        QTimer::singleShot(50, &renderer_, [this] { renderer_.failure = "The web renderer stopped unexpectedly"; });
        EXPECT_THROW_MSG(Run(c.delay), tarvelo::ERendererError, "The web renderer stopped unexpectedly");
        EXPECT_FALSE(fs::exists(file_));
    }
}

// Each band goes to its own rows of the file as it arrives, the last one short.
TEST_F(CaptureJobTest, EveryBandIsWrittenAtItsRows) {
    renderer_.extents = {{800, 2500}};
    renderer_.bandRows = 1000;
    Run();
    EXPECT_EQ(std::vector<std::string>(renderer_.log.end() - 5, renderer_.log.end()),
              (std::vector<std::string>{"draw 800x2500", "band 0+1000", "band 1000+1000", "band 2000+500",
                                        "release"}));
    BmpPicture picture;
    ASSERT_TRUE(LoadBmp(file_, picture));
    ASSERT_EQ(picture.Height(), 2500);
    // The first and last row of each band: 999 / 1000 is band 0, 1000 is band 1, and 2499 falls in
    // band 2, the short one of 500 rows. A band written one row off would show its grey on the
    // wrong side of an edge.
    for (const int y : {0, 999, 1000, 1999, 2000, 2499}) {
        SCOPED_TRACE(y);
        const uint8_t grey = ScriptedRenderer::BandGrey(size_t(y / 1000));
        EXPECT_EQ(picture.At(799, y), (tarvelo::test::Rgb{grey, grey, grey}));
    }
}

}  // namespace

// With TARVELO_FORMAT=png the same bands, each drawn into one band's surface, make a
// PNG of the BMP's pixels, and the file is replaced only when complete, keeping the
// old file's access.
TEST_F(CaptureJobTest, PngHoldsTheBmpsPixelsAndReplacesTheOldFileOnlyWhenComplete) {
    renderer_.extents = {{300, 2500}};
    renderer_.bandRows = 1000;
    Run();
    BmpPicture bmp;
    // Read before file_ changes its name below: these pixels are the reference for the PNG.
    ASSERT_TRUE(LoadBmp(file_, bmp));
    EXPECT_EQ(renderer_.surfaceRows, 2500) << "a BMP is drawn whole";

    tarvelo::SetOutputFormat(tarvelo::PictureFormat::Png);
    // The format is global, and an ASSERT that fails returns early, so it is put back by a
    // destructor.
    const tarvelo::OnExit restored([] { tarvelo::SetOutputFormat(tarvelo::PictureFormat::Bmp); });
    file_ = scratch_.File("out.png");
    WriteFile(file_, "old");
    fs::permissions(file_, fs::perms(0640));
    renderer_.failWhileDrawing = "Cannot load http://127.0.0.1/page: net::ERR_CONNECTION_RESET";
    EXPECT_THROW(Run(), tarvelo::ELoadError);
    EXPECT_EQ(ReadFile(file_), "old");
    // Two entries are expected, out.bmp and out.png.
    EXPECT_EQ(std::distance(fs::directory_iterator(scratch_.Path()), {}), 2) << "a temporary is left";

    renderer_.failWhileDrawing.clear();
    // Cleared so that the value checked below can only come from the next run.
    renderer_.surfaceRows = 0;
    Run();
    EXPECT_EQ(renderer_.surfaceRows, 1000) << "a PNG is drawn a band at a time";
    const QImage png(QString::fromStdString(file_), "PNG");
    ASSERT_EQ(png.width(), 300);
    ASSERT_EQ(png.height(), 2500);
    EXPECT_FALSE(png.hasAlphaChannel());
    for (int y = 0; y < 2500; ++y)
        for (int x : {0, 299}) {
            const QRgb p = png.pixel(x, y);
            ASSERT_EQ((tarvelo::test::Rgb{uint8_t(qRed(p)), uint8_t(qGreen(p)), uint8_t(qBlue(p))}), bmp.At(x, y))
                << "(" << x << "," << y << ")";
        }
    EXPECT_EQ(fs::status(file_).permissions(), fs::perms(0640));
}

// A JPEG is drawn a band at a time too, in 32 bits a pixel whatever the display's
// depth (here 16), its bands ending inside the encoder's rows of 8: each band's grey
// comes back, within JPEG's loss, and the old file is replaced only when the new one
// is complete.
TEST_F(CaptureJobTest, JpegIsDrawnABandAtATimeAndReplacesTheOldFileOnlyWhenComplete) {
    // Run's steps again, with a depth of 16 in place of 32.
    const auto run = [this] {
        CaptureJob job(renderer_, timer2_, host_, 16, limits_);
        job.CapturePage("http://127.0.0.1/page", file_, 0);
    };
    tarvelo::SetOutputFormat(tarvelo::PictureFormat::Jpeg);
    const tarvelo::OnExit restored([] { tarvelo::SetOutputFormat(tarvelo::PictureFormat::Bmp); });
    renderer_.extents = {{300, 2500}};
    // 999 is 124 x 8 + 7, so the first band ends one row short of a full group of 8, and the
    // encoder needs rows of two bands to fill it. The bands start at rows 0, 999 and 1998.
    renderer_.bandRows = 999;
    // No extension, so the JPEG can only come from the format set above.
    file_ = scratch_.File("out");
    WriteFile(file_, "old");
    fs::permissions(file_, fs::perms(0640));
    renderer_.failWhileDrawing = "Cannot load http://127.0.0.1/page: net::ERR_CONNECTION_RESET";
    EXPECT_THROW(run(), tarvelo::ELoadError);
    EXPECT_EQ(ReadFile(file_), "old");

    renderer_.failWhileDrawing.clear();
    run();
    EXPECT_EQ(renderer_.surfaceRows, 999) << "a JPEG is drawn a band at a time";
    const QImage jpeg(QString::fromStdString(file_), "JPEG");
    ASSERT_EQ(jpeg.size(), QSize(300, 2500));
    // Both sides of each band edge, then the end: row 2496 starts the last group of 8, which has
    // only 4 rows of picture.
    for (const int y : {0, 998, 999, 1997, 1998, 2496, 2497, 2499}) {
        SCOPED_TRACE(y);
        const int grey = ScriptedRenderer::BandGrey(size_t(y / 999));
        for (const int x : {0, 299})
            EXPECT_NEAR(qGray(jpeg.pixel(x, y)), grey, 3) << x;
    }
    EXPECT_EQ(fs::status(file_).permissions(), fs::perms(0640));
}

// A page larger than a JPEG holds fails once it is measured: no band is drawn and the
// old file stays.
TEST_F(CaptureJobTest, PageLargerThanAJpegHoldsFailsBeforeAnyBand) {
    // No format is set here: the name's ending is what makes this a JPEG.
    file_ = scratch_.File("out.jpg");
    WriteFile(file_, "old");
    const struct {
        QSize extent;
        const char* message;
    } cases[] = {
        {{800, 70000}, "The page is 800 x 70,000 pixels; a JPEG holds at most 65,500 rows: write a PNG"},
        {{70000, 600}, "The page is 70,000 x 600 pixels; a JPEG holds at most 65,500 columns: write a PNG"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        renderer_.log.clear();
        renderer_.measured = 0;
        renderer_.extents = {c.extent};
        EXPECT_THROW_MSG(Run(), tarvelo::ERangeError, c.message);
        // rfind from position 0 matches only at the start of a step, so npos means that the step
        // is not a draw.
        for (const std::string& step : renderer_.log)
            EXPECT_EQ(step.rfind("draw", 0), std::string::npos) << step;
        EXPECT_EQ(renderer_.log.back(), "release");
        // "old" is written once, before the loop, so the second case also shows that the first
        // left the file alone.
        EXPECT_EQ(ReadFile(file_), "old");
    }
}

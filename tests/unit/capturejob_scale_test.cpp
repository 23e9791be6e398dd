// The capture job at a device scale other than 1: the page is laid out and measured
// in CSS pixels as ever, the picture and every limit on it count device pixels.
#include "capture/CaptureJob.h"
#include "common/DeviceScale.h"
#include "common/Errors.h"
#include "common/OnExit.h"
#include "support/BmpReader.h"
#include "support/Scratch.h"
#include "support/ScriptedHost.h"
#include "support/ScriptedRenderer.h"
#include "support/ThrowsWithMessage.h"

#include <QTimer>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

using tarvelo::capture::CaptureJob;
using tarvelo::test::BmpPicture;
using tarvelo::test::ScratchDir;
using tarvelo::test::ScriptedHost;
using tarvelo::test::ScriptedRenderer;

namespace {

class ScaledJobTest : public ::testing::Test {
protected:
    void Run(const char* scale) {
        tarvelo::SetDeviceScale(*tarvelo::ParseDeviceScale(scale));
        const tarvelo::OnExit restored([] { tarvelo::SetDeviceScale(1); });
        CaptureJob job(renderer_, timer2_, host_, 32);
        job.CapturePage("http://127.0.0.1/page", file_, 0);
    }

    ScriptedRenderer renderer_;
    QTimer timer2_;
    ScriptedHost host_;
    ScratchDir scratch_;
    std::string file_ = scratch_.File("out.bmp");
};

TEST_F(ScaledJobTest, ThePageIsMeasuredInCssPixelsAndDrawnAtTheScale) {
    const struct {
        const char* scale;
        bool manual;
        int width, height;  // of the picture
    } cases[] = {
        {"2", false, 2400, 600},
        {"0.5", false, 600, 150},
        {"1.5", true, 962, 722},  // the typed 641 x 481: 961.5 x 721.5, rounded as Chromium rounds
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scale);
        renderer_.log.clear();
        renderer_.measured = 0;
        renderer_.extents = {{1200, 300}};
        host_.choice = c.manual ? tarvelo::capture::SizeChoice{true, "641", "481"} : tarvelo::capture::SizeChoice{};
        Run(c.scale);
        const std::string css = c.manual ? "641x481" : "1200x300";
        EXPECT_EQ(renderer_.log.end()[-3], "draw " + css) << "the renderer gets the page's CSS pixels";
        EXPECT_EQ(renderer_.log.end()[-4], c.manual ? "viewport 641x481" : "measure");
        BmpPicture picture;
        ASSERT_TRUE(LoadBmp(file_, picture));
        EXPECT_EQ(picture.Width(), c.width);
        EXPECT_EQ(picture.Height(), c.height);
    }
}

// The BMP's size field and the picture's sides count device pixels; a typed size
// that rounds to nothing fails before anything is loaded.
TEST_F(ScaledJobTest, PicturesTooLargeOrTooSmallAtTheScaleFailBeforeTheyAreDrawn) {
    renderer_.extents = {{20000, 30000}};
    EXPECT_THROW_MSG(Run("2"), tarvelo::ERangeError,
                     "The page is 40000 x 60000 pixels; that picture is too large to write as a BMP file");
    EXPECT_EQ(renderer_.log.end()[-2], "measure") << "nothing is drawn";

    renderer_.log.clear();
    host_.choice = {true, "1", "9"};
    EXPECT_THROW_MSG(Run("0.25"), tarvelo::ERangeError,
                     "The page is 1 x 9 pixels, which at scale 0.25 make a picture of 0 x 2, no picture at all");
    EXPECT_TRUE(renderer_.log.empty());

    renderer_.extents = {{700000000, 800}};
    host_.choice = {};
    file_ = scratch_.File("out.png");
    EXPECT_THROW_MSG(Run("4"), tarvelo::ERangeError,
                     "The page is 700000000 x 800 pixels, which at scale 4 make a picture of 2800000000 x 3200, "
                     "more than a picture can hold");
    EXPECT_FALSE(std::filesystem::exists(file_));
}

}  // namespace

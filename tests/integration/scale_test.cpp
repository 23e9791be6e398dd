// TARVELO_SCALE through the built program: the page laid out as ever and drawn at
// that density, its picture the page's size times the scale, every CSS pixel where
// the scale puts it, also across the seams between bands (which are device rows)
// and in frames of another site drawn with the page scrolled.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "browser/Bands.h"
#include "support/TarveloTest.h"

using namespace tarvelo::test;

namespace {

const std::string kDir = TARVELO_FIXTURES;

RunOptions Scaled(const std::string& scale, std::vector<std::pair<std::string, std::string>> more = {}) {
    RunOptions options;
    options.env = {{"TARVELO_SCALE", scale}};
    options.env.insert(options.env.end(), more.begin(), more.end());
    return options;
}

class ScaleTest : public TarveloTest {};

// blocks.html: 1000 x 750 CSS pixels with four blocks; each block's corners are its
// colour, and the pixels just outside them white, at the scale's positions.
TEST_F(ScaleTest, ThePictureIsThePageTimesTheScale) {
    const struct {
        int x, y, width, height;
        Rgb colour;
    } blocks[] = {
        {0, 0, 10, 10, kRed},
        {990, 740, 10, 10, kBlue},
        {100, 50, 300, 200, kGreen},
        {600, 400, 150, 100, Rgb{200, 100, 50}},
    };
    for (const double scale : {2.0, 0.5}) {
        SCOPED_TRACE(scale);
        BmpPicture picture;
        ASSERT_TRUE(Capture("file://" + kDir + "/blocks.html", picture, "0", Scaled(scale == 2 ? "2" : "0.5")));
        ASSERT_EQ(picture.Width(), int(1000 * scale));
        ASSERT_EQ(picture.Height(), int(750 * scale));
        for (const auto& b : blocks) {
            const int left = int(b.x * scale), top = int(b.y * scale);
            const int right = int((b.x + b.width) * scale) - 1, bottom = int((b.y + b.height) * scale) - 1;
            ExpectPixels(picture, {{left, top, b.colour, "top left"}, {right, bottom, b.colour, "bottom right"}});
            if (left > 0)
                ExpectPixels(picture, {{left - 1, top, kWhite, "left of it"}, {left, top - 1, kWhite, "above it"}});
            if (right + 1 < picture.Width())
                ExpectPixels(picture, {{right + 1, bottom, kWhite, "right of it"}, {right, bottom + 1, kWhite, "below it"}});
        }
    }
}

// At 2 the page is drawn as on a HiDPI screen: it sees a device pixel ratio of 2 (as
// srcset and image-set do), and its text is drawn at the density, not a picture of
// 1 enlarged, where every 2 x 2 square of device pixels would be one colour.
TEST_F(ScaleTest, AtTwoThePageIsDrawnAsOnAHiDpiScreen) {
    HttpResponse page;
    page.body = "<!DOCTYPE html><style>html, body { margin: 0; } #ratio { height: 50px; background: rgb(220,0,0); }"
                "@media (resolution: 2dppx) { #ratio { background: rgb(0,0,200); } }"
                "p { margin: 0; font: 16px sans-serif; }</style><div id=ratio></div><p>Sharp text, Wg 0123</p>";
    server_.Route("/hidpi", page);
    BmpPicture picture;
    ASSERT_TRUE(Capture(server_.Url("/hidpi"), picture, "0", Scaled("2")));
    EXPECT_EQ(picture.At(100, 50), (Rgb{0, 0, 200}));
    int mixed = 0;  // squares of the text's rows with more than one colour
    for (int y = 100; y < 140; y += 2)
        for (int x = 0; x < 400; x += 2)
            mixed += !(picture.At(x, y) == picture.At(x + 1, y) && picture.At(x, y) == picture.At(x, y + 1) &&
                       picture.At(x, y) == picture.At(x + 1, y + 1));
    EXPECT_GT(mixed, 100);
}

// Rulers of stripes in seven colours, each stripe whole device rows, straddle the
// seams between bands: a row drawn twice or left out at a seam shifts every stripe
// after it. At 1.5 a band's rows end inside a CSS row. The page is narrow (its
// viewport 200 wide) so that its pictures stay small.
TEST_F(ScaleTest, BandsMeetExactlyAtTheirSeams) {
    const Rgb stripes[] = {{255, 0, 0}, {0, 160, 0}, {0, 0, 255}, {200, 200, 0},
                           {0, 200, 200}, {200, 0, 200}, {90, 90, 90}};
    const struct {
        const char* scale;
        double value;
        int stripeRows;  // CSS rows a stripe, whole device rows at the scale
    } cases[] = {{"2", 2, 1}, {"1.5", 1.5, 2}, {"0.25", 0.25, 4}};
    constexpr int kRulerRows = 200;  // CSS
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scale);
        const int seams[] = {tarvelo::browser::kBandRows, 2 * tarvelo::browser::kBandRows};
        const int height = int(std::ceil((seams[1] + 5000) / c.value));
        std::vector<int> tops;  // CSS, on whole device rows
        std::string html = "<!doctype html><html><head><style>html, body { margin: 0; } body { height: " +
                           std::to_string(height) + "px; position: relative; } .ruler { position: absolute; "
                           "left: 0; width: 200px; } .ruler div { height: " + std::to_string(c.stripeRows) +
                           "px; }</style></head><body>";
        for (const int seam : seams) {
            tops.push_back((int(seam / c.value) - kRulerRows / 2) / 4 * 4);
            html += "<div class=ruler style='top:" + std::to_string(tops.back()) + "px'>";
            for (int i = 0; i < kRulerRows / c.stripeRows; ++i) {
                const Rgb& s = stripes[i % 7];
                html += "<div style='background:rgb(" + std::to_string(s.r) + "," + std::to_string(s.g) + "," +
                        std::to_string(s.b) + ")'></div>";
            }
            html += "</div>";
        }
        HttpResponse page;
        page.body = html + "</body></html>";
        server_.Route("/seams", page);
        BmpPicture picture;
        ASSERT_TRUE(Capture(server_.Url("/seams"), picture, "0", Scaled(c.scale, {{"TARVELO_VIEWPORT", "200x600"}})));
        ASSERT_EQ(picture.Width(), int(200 * c.value));
        ASSERT_EQ(picture.Height(), int(std::lround(height * c.value)));
        const int stripe = int(c.stripeRows * c.value);  // device rows
        for (const int top : tops) {
            const int first = int(top * c.value), end = int((top + kRulerRows) * c.value);
            for (int y = first; y < end; ++y)
                for (const int x : {0, picture.Width() - 1})
                    ASSERT_EQ(picture.At(x, y), stripes[(y - first) / stripe % 7]) << "row " << y << " at " << x;
            EXPECT_EQ(picture.At(0, first - 1), kWhite);
            EXPECT_EQ(picture.At(0, end), kWhite);
        }
    }
}

// Frames of another site below the first screen are drawn in strips with the page
// scrolled, in CSS rows; at 1.5 their rows still land where the scale puts them: the
// frame's orange first row, its green middle and its blue last row, white around it.
TEST_F(ScaleTest, FramesOfAnotherSiteLandAtTheScalesRows) {
    HttpResponse page;
    page.body = ReadFile(kDir + "/frames/below.html");
    for (size_t at; (at = page.body.find("{{OTHER}}")) != std::string::npos;)
        page.body.replace(at, 9, server_.OtherSiteUrl(""));
    server_.Route("/page", page);
    BmpPicture picture;
    ASSERT_TRUE(Capture(server_.Url("/page"), picture, "0", Scaled("1.5")));
    ASSERT_EQ(picture.Width(), 1200);
    ASSERT_EQ(picture.Height(), 29550);
    for (const int top : {1000, 19200}) {
        SCOPED_TRACE(top);
        const int first = top * 3 / 2, last = (top + 200) * 3 / 2 - 1;
        for (const int x : {0, 1199})
            ExpectPixels(picture, {{x, first, Rgb{230, 120, 0}, "the frame's first row"},
                                   {x, (first + last) / 2, Rgb{0, 160, 80}, "the frame's middle"},
                                   {x, last, Rgb{0, 90, 200}, "the frame's last row"},
                                   {x, first - 1, kWhite, "above the frame"},
                                   {x, last + 1, kWhite, "below the frame"}});
    }
}

}  // namespace

// A page taller than two capture bands (16,384 rows each at 1280 pixels wide) comes
// out exact: every row once at its place across the bands' seams, sections sized to
// the screen keep a screen's rows, and fixed and sticky elements are drawn once,
// where the page has them at its top. A wide page, whose bands need the most of the
// browser's tile memory, loses no tile.
#include <gtest/gtest.h>

#include <string>

#include "support/TarveloTest.h"

using namespace tarvelo::test;

namespace {

const Rgb kNavy{0, 0, 128};
// Rulers of one-row stripes in seven colours: a row repeated or lost at a seam
// shifts every stripe after it.
const Rgb kStripes[] = {{255, 0, 0}, {0, 160, 0}, {0, 0, 255}, {200, 200, 0}, {0, 200, 200}, {200, 0, 200}, {90, 90, 90}};
constexpr int kRulerRows = 200;
constexpr int kRulerTops[] = {16284, 32668};  // each straddles a seam, 100 rows either side
constexpr int kHeight = 32668 + kRulerRows + 5000;

std::string Css(const Rgb& c) {
    return "rgb(" + std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + ")";
}

std::string Ruler() {
    std::string html;
    for (int i = 0; i < kRulerRows; ++i)
        html += "<div style='height:1px;background:" + Css(kStripes[i % 7]) + "'></div>";
    return html;
}

class BandsTest : public TarveloTest {};

TEST_F(BandsTest, RowsAtTheSeamsScreenSizedSectionsAndFixedElementsComeOutExact) {
    HttpResponse page;
    page.body = "<!doctype html><html><head><style>html, body { margin: 0; width: 1280px; } div { width: 1280px; }"
                "</style></head><body>"
                "<header style='position:sticky;top:0;height:50px;background:" + Css(kNavy) + "'></header>"
                "<div style='position:fixed;top:100px;right:0;width:100px;height:100px;background:#000'></div>"
                "<div style='height:100vh;background:" + Css(kRed) + "'></div>"
                "<div style='height:50vh;background:" + Css(kGreen) + "'></div>"
                "<div style='height:" + std::to_string(kRulerTops[0] - 950) + "px'></div>" + Ruler() +
                "<div style='height:" + std::to_string(kRulerTops[1] - kRulerTops[0] - kRulerRows) + "px'></div>" +
                Ruler() + "<div style='height:5000px'></div></body></html>";
    server_.Route("/bands", page);

    BmpPicture picture;
    ASSERT_TRUE(Capture(server_.Url("/bands"), picture));
    ASSERT_EQ(picture.Width(), 1280);
    ASSERT_EQ(picture.Height(), kHeight);

    // A screen's rows and half of them, under the sticky header's 50.
    for (int y = 0; y < 950; ++y) {
        const Rgb want = y < 50 ? kNavy : y < 650 ? kRed : kGreen;
        ASSERT_EQ(picture.At(600, y), want) << "row " << y;
    }
    EXPECT_EQ(picture.At(600, 950), kWhite);
    for (int top : kRulerTops)
        for (int y = top; y < top + kRulerRows; ++y)
            ASSERT_EQ(picture.At(600, y), kStripes[(y - top) % 7]) << "row " << y;
    EXPECT_EQ(picture.At(600, kRulerTops[0] - 1), kWhite);
    EXPECT_EQ(picture.At(600, kRulerTops[1] + kRulerRows), kWhite);
    // Fixed and sticky elements once, at the top, not again where a band starts.
    EXPECT_EQ(picture.At(1230, 150), kBlack);
    for (int seam : {16384, 32768}) {
        EXPECT_NE(picture.At(10, seam + 10), kNavy) << "sticky header repeated at " << seam;
        EXPECT_EQ(picture.At(1230, seam + 150), kWhite) << "fixed box repeated at " << seam;
    }
}

// 4096 pixels wide: each band is 4096 x 16384. Blocks of text (no tile of one
// colour, which would need no memory) with a marker at either end; a tile the
// browser had no room for comes out white.
TEST_F(BandsTest, AWidePageKeepsEveryTileOfEachBand) {
    constexpr int kBlocks = 340, kBlockRows = 100, kWidth = 4096;
    std::string words;
    for (int i = 0; i < 700; ++i)
        words += " word" + std::to_string(i);
    std::string page = "<!doctype html><html><head><style>html, body { margin: 0; width: 4096px; }"
                       ".b { height: 100px; overflow: hidden; font: 13px monospace; line-height: 15px; }"
                       "i, u { float: left; width: 20px; height: 20px; } u { float: right; }"
                       "</style></head><body>";
    for (int k = 0; k < kBlocks; ++k) {
        const std::string colour = Css(kStripes[k % 7]);
        page += "<div class=b><i style='background:" + colour + "'></i><u style='background:" + colour + "'></u>" +
                words + "</div>";
    }
    HttpResponse response;
    response.body = page + "</body></html>";
    server_.Route("/wide", response);

    BmpPicture picture;
    ASSERT_TRUE(Capture(server_.Url("/wide"), picture));
    ASSERT_EQ(picture.Width(), kWidth);
    ASSERT_EQ(picture.Height(), kBlocks * kBlockRows);
    for (int k = 0; k < kBlocks; ++k)
        for (int x : {10, kWidth - 10})
            ASSERT_EQ(picture.At(x, k * kBlockRows + 10), kStripes[k % 7]) << "block " << k << " at x " << x;
}

}  // namespace

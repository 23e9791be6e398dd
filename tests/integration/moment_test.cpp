// One picture is one moment of the page: pages that change all the time are drawn
// in several bands (16,384 rows each at 1280 pixels wide), and every band must show
// the same moment, with nothing torn, repeated or lost at a band's seam.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "support/TarveloTest.h"

using namespace tarvelo::test;

namespace {

constexpr int kSeam = 16384;

// The animations below jump (step-end) between their two states, so that every
// moment the page may be held at is one of the two, never a blend of them.
std::string Page(const std::string& style, const std::string& body) {
    return "<!doctype html><html><head><style>html, body { margin: 0; width: 1280px; } " + style +
           "</style></head><body>" + body + "</body></html>";
}

// The rows of column x from top to bottom that have colour c.
int RowsOf(const BmpPicture& picture, int x, int top, int bottom, const Rgb& c) {
    int rows = 0;
    for (int y = top; y < bottom; ++y)
        rows += picture.At(x, y) == c;
    return rows;
}

class MomentTest : public TarveloTest {};

TEST_F(MomentTest, EveryBandOfAnAnimatedPageShowsTheSameMoment) {
    struct Case {
        const char* what;
        std::string page;
        int height;  // of the picture
        std::function<void(const BmpPicture&)> check;
    };
    const std::vector<Case> cases = {
        {"a 40,000-row element that switches between red and blue",
         Page("@keyframes flip { 0%, 49.9% { background: #f00 } 50%, 100% { background: #00f } } "
              "#all { height: 40000px; animation: flip 0.2s step-end infinite; }",
              "<div id='all'></div>"),
         40000,
         [](const BmpPicture& picture) {
             const Rgb first = picture.At(640, 0);
             EXPECT_TRUE(first == kRed || first == kBlue) << first;
             for (int y : {kSeam - 1, kSeam, 2 * kSeam - 1, 2 * kSeam, 39999})
                 EXPECT_EQ(picture.At(640, y), first) << "row " << y;
         }},
        {"a block whose height changes above 40,000 rows of stripes",
         Page("@keyframes grow { 0%, 49.9% { height: 1000px } 50%, 100% { height: 3000px } } "
              "#grow { background: rgb(0,128,0); animation: grow 0.2s step-end infinite; } "
              "#stripes { height: 40000px; background: repeating-linear-gradient(#f00 0 100px, #00f 100px 200px); }",
              "<div id='grow'></div><div id='stripes'></div>"),
         -1,  // 41,000 or 43,000: whichever moment was held
         [](const BmpPicture& picture) {
             const int block = picture.Height() - 40000;
             ASSERT_TRUE(block == 1000 || block == 3000) << picture.Height();
             EXPECT_EQ(RowsOf(picture, 640, 0, block, kGreen), block);
             // Each stripe at the place the block's height gives it, across both seams.
             for (int y = block; y < picture.Height(); y += 37)
                 ASSERT_EQ(picture.At(640, y), ((y - block) / 100) % 2 ? kBlue : kRed) << "row " << y;
         }},
        {"a square that moves across a band's seam",
         Page("@keyframes move { 0%, 49.9% { top: 16250px } 50%, 100% { top: 16300px } } "
              "#tall { height: 30000px; position: relative; } "
              "#square { position: absolute; left: 100px; width: 200px; height: 200px; background: #000; "
              "          animation: move 0.2s step-end infinite; }",
              "<div id='tall'><div id='square'></div></div>"),
         30000,
         [](const BmpPicture& picture) {
             // Whole and once, at one of its two places.
             const int top = picture.At(200, 16250) == kBlack ? 16250 : 16300;
             EXPECT_EQ(RowsOf(picture, 200, top, top + 200, kBlack), 200) << "square from row " << top;
             EXPECT_EQ(RowsOf(picture, 200, kSeam - 1000, kSeam + 1000, kBlack), 200);
         }},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HttpResponse page;
        page.body = c.page;
        const std::string route = "/moment" + std::to_string(++n);
        server_.Route(route, page);
        // A few runs each: a torn picture shows in most runs without the held moment.
        for (int run = 0; run < 3; ++run) {
            BmpPicture picture;
            ASSERT_TRUE(Capture(server_.Url(route), picture));
            ASSERT_EQ(picture.Width(), 1280);
            if (c.height > 0) {
                ASSERT_EQ(picture.Height(), c.height);
            }
            c.check(picture);
            if (HasFatalFailure())
                return;
        }
    }
}

}  // namespace

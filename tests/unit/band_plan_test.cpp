// The bands a page is drawn in: whole rows, top to bottom, none lost or drawn twice,
// and few enough pixels in each for one capture to stay exact.
#include "browser/Bands.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <QImageWriter>
#include <climits>
#include <cstdint>
#include <random>
#include <vector>

using tarvelo::browser::BandMessageLimit;
using tarvelo::browser::kBandPixels;
using tarvelo::browser::kBandRows;
using tarvelo::browser::PlanBands;
using tarvelo::capture::Band;

namespace {

TEST(PlanBands, CoversThePageInBandsOfOneHeightButTheLast) {
    struct Case {
        const char* name;
        int width, height;
        std::vector<Band> want;
    };
    const Case cases[] = {
        {"empty page", 800, 0, {}},
        {"one row", 800, 1, {{0, 1}}},
        {"exactly one band", 800, kBandRows, {{0, kBandRows}}},
        {"one row more", 800, kBandRows + 1, {{0, kBandRows}, {kBandRows, 1}}},
        {"20,000 rows", 1280, 20000, {{0, kBandRows}, {kBandRows, 20000 - kBandRows}}},
        // 2^26 pixels a band: 16,384 rows up to 4,096 columns, fewer beyond.
        {"4,096 wide", 4096, 20000, {{0, kBandRows}, {kBandRows, 20000 - kBandRows}}},
        {"8,192 wide", 8192, 20000, {{0, 8192}, {8192, 8192}, {16384, 3616}}},
        {"wider than a band's pixels", int(kBandPixels) + 1, 3, {{0, 1}, {1, 1}, {2, 1}}},
        {"no width", 0, 10, {{0, 10}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PlanBands(c.width, c.height), c.want);
    }
}

// The last band ends at the last row even where adding a band's rows to its top
// would pass the largest int.
TEST(PlanBands, TheTallestPageEndsAtItsLastRow) {
    const std::vector<Band> bands = PlanBands(1, INT_MAX);
    ASSERT_FALSE(bands.empty());
    EXPECT_EQ(bands.size(), size_t(INT_MAX / kBandRows + 1));
    EXPECT_EQ(int64_t(bands.back().top) + bands.back().rows, INT_MAX);
    EXPECT_EQ(bands.back().rows, INT_MAX % kBandRows);
}

// A band of noise, which no coder shrinks, stored as it is in a PNG of 4 bytes a
// pixel: its reply fits the band's message.
TEST(BandMessageLimit, HoldsABandThatCannotBeCompressed) {
    constexpr int kWidth = 1000, kRows = 2000;
    QImage noise(kWidth, kRows, QImage::Format_ARGB32);
    std::mt19937 random(7);
    for (int y = 0; y < kRows; ++y) {
        auto* row = reinterpret_cast<uint32_t*>(noise.scanLine(y));
        for (int x = 0; x < kWidth; ++x)
            row[x] = random();
    }
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "png");
    writer.setQuality(100);  // no compression
    ASSERT_TRUE(writer.write(noise));
    ASSERT_GT(png.size(), int64_t(kWidth) * kRows * 4);
    const QByteArray reply = R"({"id":123456,"result":{"data":")" + png.toBase64() + R"("},"sessionId":"S1"})";
    EXPECT_LE(reply.size(), BandMessageLimit(kWidth, kRows));
}

}  // namespace

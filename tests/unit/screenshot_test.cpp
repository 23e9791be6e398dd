#include "browser/Screenshot.h"
#include "common/Errors.h"
#include "image/PixelSurface.h"

#include <QBuffer>
#include <QImage>
#include <gtest/gtest.h>

using tarvelo::browser::DecodeBase64InPlace;
using tarvelo::browser::DecodeScreenshotBand;

namespace {

std::string Decode(std::string text) {
    const qsizetype n = DecodeBase64InPlace(text.data(), qsizetype(text.size()));
    return n < 0 ? "<invalid>" : text.substr(0, size_t(n));
}

TEST(DecodeBase64InPlace, DecodesEveryPaddingAndRejectsJunk) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},          {"TQ==", "M"},      {"TWE=", "Ma"},    {"TWFu", "Man"},
        {"TQ", "M"},       {"TWE", "Ma"},      {"AP8A", std::string("\0\xff\0", 3)},
        {"+/+/", "\xfb\xff\xbf"},
        {"TWFuT", "<invalid>"}, {"T", "<invalid>"}, {"TW-u", "<invalid>"}, {"TW u", "<invalid>"},
        {"TW\"u", "<invalid>"}, {"TWFu\n", "<invalid>"},
    };
    for (const auto& [text, want] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(Decode(text), want);
    }
}

// A reply as the browser writes it, around a PNG of the given picture.
QByteArray Reply(const QImage& picture) {
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    picture.save(&buffer, "PNG");
    return "{\"id\":3,\"result\":{\"data\":\"" + png.toBase64() + "\"},\"sessionId\":\"S\"}";
}

TEST(DecodeScreenshotBand, PutsTheBandAtItsRowsWithColoursInPlace) {
    // Asymmetric, so a flip or a swap of red and blue shows.
    QImage band(3, 2, QImage::Format_RGB32);
    band.fill(Qt::white);
    band.setPixel(0, 0, qRgb(255, 0, 0));
    band.setPixel(2, 1, qRgb(0, 0, 255));
    tarvelo::image::PixelSurface surface(3, 5, 32);
    QImage scratch;
    QByteArray reply = Reply(band);
    DecodeScreenshotBand(reply, 2, 2, surface, scratch);

    auto pixel = [&](int x, int y) {
        const uint8_t* p = surface.Row(y) + 4 * x;
        return std::array<int, 3>{p[2], p[1], p[0]};
    };
    EXPECT_EQ(pixel(0, 2), (std::array<int, 3>{255, 0, 0}));
    EXPECT_EQ(pixel(2, 3), (std::array<int, 3>{0, 0, 255}));
    EXPECT_EQ(pixel(1, 2), (std::array<int, 3>{255, 255, 255}));
    EXPECT_EQ(pixel(0, 1), (std::array<int, 3>{255, 255, 255})) << "rows outside the band are untouched";
    EXPECT_EQ(pixel(2, 4), (std::array<int, 3>{255, 255, 255}));
}

TEST(DecodeScreenshotBand, RefusesWhatIsNoPictureOfTheBand) {
    QImage band(4, 4, QImage::Format_RGB32);
    band.fill(Qt::black);
    const std::pair<QByteArray, const char*> cases[] = {
        {R"({"id":3,"error":{"code":-32000,"message":"Unable to capture screenshot"}})",
         "Protocol error (Page.captureScreenshot): Unable to capture screenshot"},
        {R"({"id":3,"result":{"data":""}})", "The web renderer drew nothing"},
        {R"({"id":3,"result":{}})", "The web renderer drew nothing"},
        {R"({"id":3,"result":{"data":"bm90IGEgcG5n"}})", "The web renderer's picture cannot be read"},
        {R"({"id":3,"result":{"data":"@@@@"}})", "The web renderer's picture cannot be read"},
        {R"({"id":3,"result":{"data":"iVBO)", "The web renderer's picture cannot be read"},
        {Reply(band), "The web renderer drew 4 x 4 pixels instead of 3 x 2"},
    };
    for (const auto& [reply, message] : cases) {
        SCOPED_TRACE(message);
        tarvelo::image::PixelSurface surface(3, 2, 32);
        QImage scratch;
        QByteArray text = reply;
        try {
            DecodeScreenshotBand(text, 0, 2, surface, scratch);
            ADD_FAILURE() << "no error";
        } catch (const tarvelo::ERendererError& error) {
            EXPECT_STREQ(error.what(), message);
        }
    }
}

}  // namespace

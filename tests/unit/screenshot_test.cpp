#include "browser/Screenshot.h"
#include "common/Errors.h"
#include "image/PixelSurface.h"
#include "support/ThrowsWithMessage.h"

#include <QBuffer>
#include <QImage>
#include <gtest/gtest.h>
#include <array>
#include <cstdlib>
#include <vector>

using tarvelo::browser::BandScratch;
using tarvelo::browser::DecodeBase64InPlace;
using tarvelo::browser::DecodeScreenshotBand;

namespace {

// Takes the text by value, because the decoder writes its output over the input. The return value
// is the number of bytes, negative for bad input; "TWFu" gives 3, and substr drops the fourth
// character left over in the buffer.
std::string Decode(std::string text) {
    const qsizetype n = DecodeBase64InPlace(text.data(), qsizetype(text.size()));
    return n < 0 ? "<invalid>" : text.substr(0, size_t(n));
}

TEST(DecodeBase64InPlace, DecodesEveryPaddingAndRejectsJunk) {
    // Padding may be missing: two or three characters left over still hold one or two bytes. A
    // single one, as in "TWFuT", carries just 6 bits and is refused. The bytes with NULs need
    // their length given, or the string would end at the first NUL.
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

// Takes bytes that are already encoded, so that a test can also wrap a PNG that is cut short or
// malformed.
QByteArray Reply(const QByteArray& png) {
    return "{\"id\":3,\"result\":{\"data\":\"" + png.toBase64() + "\"},\"sessionId\":\"S\"}";
}

// The CRC-32 that PNG uses, worked out bit by bit. The cast to uint8_t matters where char is
// signed: a byte such as 0x89 would otherwise be sign-extended and disturb the upper 24 bits.
uint32_t Crc(const QByteArray& bytes) {
    uint32_t crc = 0xffffffffu;
    for (const char c : bytes) {
        crc ^= uint8_t(c);
        for (int k = 0; k < 8; ++k) crc = crc & 1 ? 0xedb88320u ^ (crc >> 1) : crc >> 1;
    }
    return ~crc;
}

// PNG stores its integers with the highest byte first; shifting gives that order on any machine,
// so 7 becomes 00 00 00 07.
QByteArray BigEndian(uint32_t v) {
    const char bytes[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    return QByteArray(bytes, 4);
}

// The length counts the data alone, whereas the CRC covers the type and the data. Swapping these
// would make the chunk unreadable.
QByteArray Chunk(const char* type, const QByteArray& data) {
    const QByteArray body = QByteArray(type, 4) + data;
    return BigEndian(uint32_t(data.size())) + body + BigEndian(Crc(body));
}

// A PNG made by hand from rows that already carry their filter bytes; `extra` names a
// chunk put before the pixels. Each 7 bytes of the stream go in an IDAT of their own.
QByteArray Png(int width, int height, int colour, const QByteArray& rows, const char* extra = nullptr) {
    QByteArray png("\x89PNG\r\n\x1a\n", 8);
    // The 13 header bytes are width, height, 8 bits a channel, the colour type, and three zeros
    // for compression, filter method and no interlacing. QByteArray(1, 8) is one byte of value 8,
    // not two bytes.
    png += Chunk("IHDR", BigEndian(width) + BigEndian(height) + QByteArray(1, 8) + char(colour) + QByteArray(3, 0));
    // An upper-case first letter marks a chunk as critical, and a reader that does not know such a
    // chunk must refuse the picture. The "QUUX" case below relies on this.
    if (extra) png += Chunk(extra, "x");
    const QByteArray stream = qCompress(rows).mid(4);  // qCompress puts the length first
    // The pieces form one compressed stream, so a decoder has to carry its state from one IDAT to
    // the next.
    for (qsizetype at = 0; at < stream.size(); at += 7) png += Chunk("IDAT", stream.mid(at, 7));
    return png + Chunk("IEND", {});
}

// Pixels made up from their place, so that every byte differs from its neighbours.
uint8_t Sample(int x, int y, int channel) { return uint8_t(x * 37 + y * 91 + channel * 53 + x * y * 7); }

// Rows of pixels, each filtered with `filter` (0 to 4; others are left unfiltered).
QByteArray Rows(int width, int height, int step, int filter) {
    // The unfiltered bytes are kept for the whole picture, since each prediction is made from
    // original neighbours and not from filtered ones.
    std::vector<std::vector<uint8_t>> plain(height, std::vector<uint8_t>(size_t(width * step)));
    for (int y = 0; y < height; ++y)
        for (int i = 0; i < width * step; ++i) plain[y][i] = Sample(i / step, y, i % step);
    QByteArray out;
    for (int y = 0; y < height; ++y) {
        // Every row starts with its filter number, so a row takes 1 + width * step bytes: 10 for
        // three RGB pixels.
        out += char(filter);
        for (int i = 0; i < width * step; ++i) {
            // The neighbours are the same channel one pixel to the left (a), above (b) and above
            // left (c). Those outside the picture count as 0.
            const int a = i >= step ? plain[y][i - step] : 0;
            const int b = y > 0 ? plain[y - 1][i] : 0;
            const int c = y > 0 && i >= step ? plain[y - 1][i - step] : 0;
            const int p = a + b - c;
            // Picks the neighbour nearest to p, with ties going to a, then b. For a = 10, b = 20,
            // c = 12, p is 18 and the distances are 8, 2 and 6, so b is taken.
            const int paeth = std::abs(p - a) <= std::abs(p - b) && std::abs(p - a) <= std::abs(p - c) ? a
                              : std::abs(p - b) <= std::abs(p - c)                                 ? b
                                                                                                   : c;
            // The average is taken in int, so 200 and 100 give 150 instead of wrapping at 256
            // first.
            const int predicted = filter == 1 ? a : filter == 2 ? b : filter == 3 ? (a + b) / 2 : filter == 4 ? paeth : 0;
            // The difference is stored modulo 256: 5 predicted as 10 becomes 251, and adding 10
            // again gives 5.
            out += char(uint8_t(plain[y][i] - predicted));
        }
    }
    return out;
}

std::array<int, 3> PixelAt(tarvelo::image::PixelSurface& surface, int x, int y) {
    // The bytes of a pixel lie in the order blue, green, red, at both 24 and 32 bits, so they are
    // returned in reverse.
    const int bytes = surface.BitsPerPixel() / 8;
    const uint8_t* p = surface.Row(y) + bytes * x;
    return {p[2], p[1], p[0]};
}

TEST(DecodeScreenshotBand, UndoesEveryFilterForRgbAndRgba) {
    for (const int colour : {2, 6})
        for (const int filter : {0, 1, 2, 3, 4})
            for (const int bpp : {32, 24}) {
                SCOPED_TRACE(testing::Message() << "colour type " << colour << ", filter " << filter << ", " << bpp << " bpp");
                // With four channels the alpha samples vary too, yet the expected colours are the
                // plain samples: alpha must be neither blended in nor copied to the surface.
                const int step = colour == 6 ? 4 : 3;
                tarvelo::image::PixelSurface surface(7, 6, bpp);
                BandScratch scratch;
                QByteArray reply = Reply(Png(7, 5, colour, Rows(7, 5, step, filter)));
                DecodeScreenshotBand(reply, 1, 5, surface, scratch);
                for (int y = 0; y < 5; ++y)
                    for (int x = 0; x < 7; ++x)
                        ASSERT_EQ(PixelAt(surface, x, y + 1),
                                  (std::array<int, 3>{Sample(x, y, 0), Sample(x, y, 1), Sample(x, y, 2)}))
                            << "at " << x << "," << y;
                // The band starts at row 1, so row 0 must still have the white of a new surface.
                EXPECT_EQ(PixelAt(surface, 3, 0), (std::array<int, 3>{255, 255, 255}));
                if (bpp == 32) {
                    EXPECT_EQ(surface.Row(1)[3], 0xff) << "the fourth byte is that of an opaque pixel";
                }
            }
}

TEST(DecodeScreenshotBand, PngsInOtherFormsAreReadAsWell) {
    // Forms the browser does not write: palette, grey and 16-bit pictures.
    QImage rgb(9, 4, QImage::Format_RGB32);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 9; ++x) rgb.setPixel(x, y, qRgb(Sample(x, y, 0), Sample(x, y, 1), Sample(x, y, 2)));
    const std::pair<const char*, QImage> forms[] = {
        {"palette", rgb.convertToFormat(QImage::Format_Indexed8)},
        {"grey", rgb.convertToFormat(QImage::Format_Grayscale8)},
        {"16 bits a channel", rgb.convertToFormat(QImage::Format_RGBX64)},
    };
    for (const auto& [what, picture] : forms) {
        SCOPED_TRACE(what);
        tarvelo::image::PixelSurface surface(9, 4, 32);
        BandScratch scratch;
        QByteArray reply = Reply(picture);
        DecodeScreenshotBand(reply, 0, 4, surface, scratch);
        // The reference is the picture that was encoded, not rgb, because the grey form has
        // already lost its colours.
        const QImage want = picture.convertToFormat(QImage::Format_RGB32);
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 9; ++x) {
                const QRgb c = want.pixel(x, y);
                ASSERT_EQ(PixelAt(surface, x, y), (std::array<int, 3>{qRed(c), qGreen(c), qBlue(c)})) << x << "," << y;
            }
    }
}

TEST(DecodeScreenshotBand, PutsTheBandAtItsRowsWithColoursInPlace) {
    // Asymmetric, so a flip or a swap of red and blue shows.
    QImage band(3, 2, QImage::Format_RGB32);
    band.fill(Qt::white);
    band.setPixel(0, 0, qRgb(255, 0, 0));
    band.setPixel(2, 1, qRgb(0, 0, 255));
    tarvelo::image::PixelSurface surface(3, 5, 32);
    BandScratch scratch;
    QByteArray reply = Reply(band);
    // Band row 0 lands on surface row 2, so the blue pixel set at (2, 1) is looked up at (2, 3).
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
        {Reply(Png(3, 2, 2, Rows(3, 2, 3, 0)).left(60)), "The web renderer's picture cannot be read"},
        {Reply(Png(3, 2, 2, Rows(3, 2, 3, 5))), "The web renderer's picture cannot be read"},
        {Reply(Png(3, 2, 2, Rows(3, 2, 3, 0).left(10))), "The web renderer's picture cannot be read"},
        {Reply(Png(3, 2, 2, Rows(3, 2, 3, 0), "QUUX")), "The web renderer's picture cannot be read"},
        {Reply(Png(4, 4, 2, Rows(4, 4, 3, 0))), "The web renderer drew 4 x 4 pixels instead of 3 x 2"},
    };
    for (const auto& [reply, message] : cases) {
        SCOPED_TRACE(message);
        tarvelo::image::PixelSurface surface(3, 2, 32);
        BandScratch scratch;
        QByteArray text = reply;
        EXPECT_THROW_MSG(DecodeScreenshotBand(text, 0, 2, surface, scratch), tarvelo::ERendererError, message);
    }
}

}  // namespace

/*
 * Checks BMP encoding by building the same picture two ways and comparing the bytes. SetRow paints
 * a PixelSurface and FileBytes joins its headers to its pixel memory, while ExpectedBmp lays out
 * the file on its own from rows that Bgr, Words555 or Packed have packed by hand. Header tests
 * read single fields back with Field instead, so a wrong offset or size is named directly. The
 * picture size tests work on numbers alone and allocate no surface, which lets them go to the
 * limits of 32 and 64 bits.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "common/Errors.h"
#include "image/Bmp.h"
#include "image/PixelSurface.h"
#include "support/ThrowsWithMessage.h"

using namespace tarvelo::image;

namespace {

// The file a picture should give, built field by field from the BMP layout.
// Rows are given top first, without padding.
class ExpectedBmp {
public:
    ExpectedBmp(int32_t width, int32_t height, int bpp) : w_(width), h_(height), bpp_(bpp) {}

    // Entries are 0x00RRGGBB. Without this call the table is empty, the pixels start at byte 54
    // and the colour count field is 0, as the tests expect at 16, 24 and 32 bits.
    ExpectedBmp& Colours(const std::vector<uint32_t>& rgb) {
        colours_ = rgb;
        return *this;
    }
    // Call once for each row, top row first. The count is not checked against the height here, but
    // the size fields come from the height, so a forgotten row makes the expected bytes disagree
    // with their own header.
    ExpectedBmp& RowFromTop(const std::vector<uint8_t>& bytes) {
        rows_.push_back(bytes);
        return *this;
    }

    std::string Bytes() const {
        // Rows are padded to whole 32-bit words: 3 pixels at 24 bits are 72 bits, (72 + 31) / 32 =
        // 3 words, so 12 bytes. The product is taken in 64 bits so that a wide row cannot overflow
        // int.
        const uint32_t stride = uint32_t((int64_t(w_) * bpp_ + 31) / 32 * 4);
        const uint32_t offset = 14 + 40 + 4 * uint32_t(colours_.size());
        const uint32_t imageSize = stride * uint32_t(h_);
        std::string out;
        // Appends the low n bytes of v, least significant first, whatever the byte order of the
        // machine running the test.
        auto le = [&out](uint32_t v, int n) {
            for (int i = 0; i < n; ++i) out.push_back(char(v >> (8 * i)));
        };
        out += "BM";
        le(offset + imageSize, 4);
        le(0, 2);  // reserved
        le(0, 2);
        le(offset, 4);
        le(40, 4);
        le(uint32_t(w_), 4);
        le(uint32_t(h_), 4);
        le(1, 2);  // planes
        le(uint32_t(bpp_), 2);
        le(0, 4);  // no compression
        le(imageSize, 4);
        le(0, 4);  // resolution
        le(0, 4);
        le(uint32_t(colours_.size()), 4);
        le(0, 4);  // important colours
        // The low byte of 0x00RRGGBB is blue, so writing from the low byte up gives blue, green,
        // red, then the zero fourth byte.
        for (uint32_t c : colours_) {
            out.push_back(char(c));
            out.push_back(char(c >> 8));
            out.push_back(char(c >> 16));
            out.push_back(0);
        }
        // The file holds the bottom row first, so the rows given top first are walked backwards.
        for (auto row = rows_.rbegin(); row != rows_.rend(); ++row) {
            std::string r(row->begin(), row->end());
            // Fills the row with zeros up to the stride. It would also cut a row that is too long,
            // so callers must pass no more than one row of bytes.
            r.resize(stride, '\0');
            out += r;
        }
        return out;
    }

private:
    int32_t w_, h_;
    int bpp_;
    std::vector<uint32_t> colours_;
    std::vector<std::vector<uint8_t>> rows_;
};

// Row bytes from pixel values, packed as the format packs them.
std::vector<uint8_t> Bgr(const std::vector<uint32_t>& rgb, bool withFourthByte) {
    // The fourth byte is 0 to match what SetRow hands over, so the 32-bit comparison covers that
    // byte too.
    std::vector<uint8_t> out;
    for (uint32_t c : rgb) {
        out.insert(out.end(), {uint8_t(c), uint8_t(c >> 8), uint8_t(c >> 16)});
        if (withFourthByte) out.push_back(0);
    }
    return out;
}
std::vector<uint8_t> Words555(const std::vector<uint16_t>& words) {
    // Each word goes low byte first: 0x7C00 becomes 00 7C.
    std::vector<uint8_t> out;
    for (uint16_t w : words) out.insert(out.end(), {uint8_t(w), uint8_t(w >> 8)});
    return out;
}
std::vector<uint8_t> Packed(int bpp, const std::vector<uint8_t>& indices) {
    // Rounds up to whole bytes and starts from zero, because the loop below only ORs bits in.
    std::vector<uint8_t> out((indices.size() * bpp + 7) / 8, 0);
    for (size_t i = 0; i < indices.size(); ++i) {
        const size_t bit = i * bpp;
        // The leftmost pixel takes the highest bits. At 4 bits, indices 9, 10, 12 give 9A C0; at 1
        // bit, 1, 0, 1 gives A0. This holds for depths of 1, 4 and 8, where no index crosses a
        // byte, and for indices that fit the depth.
        out[bit / 8] |= uint8_t(indices[i] << (8 - bpp - bit % 8));
    }
    return out;
}

// Pixels 0x00RRGGBB from the left of row y, as the renderer hands them over (B,G,R,A).
void SetRow(PixelSurface& s, int32_t y, const std::vector<uint32_t>& rgb) {
    std::vector<uint8_t> bgra;
    for (uint32_t c : rgb) bgra.insert(bgra.end(), {uint8_t(c), uint8_t(c >> 8), uint8_t(c >> 16), 0});
    // The count is that of the colours given, so a list shorter than the surface is wide leaves
    // the right end of the row unpainted.
    s.SetRowBGRA(y, bgra.data(), int32_t(rgb.size()));
}

std::string FileBytes(const PixelSurface& s) {
    // The surface memory is appended as it is, so its row order and padding must already be those
    // of the file.
    return EncodeHeaders(s) + std::string(reinterpret_cast<const char*>(s.Data()), s.SizeBytes());
}

uint32_t Field(const std::string& b, size_t at, int n) {
    uint32_t v = 0;
    // Starts at the highest byte and shifts down to the lowest. The cast to uint8_t keeps a byte
    // such as 0xFF from being sign-extended over the others. n may be at most 4.
    for (int i = n - 1; i >= 0; --i) v = v << 8 | uint8_t(b[at + i]);
    return v;
}

const uint32_t kRed = 0xFF0000, kLime = 0x00FF00, kBlue = 0x0000FF, kBlack = 0, kWhite = 0xFFFFFF;

}  // namespace

TEST(BmpEncodeHeaders, FieldsForEachDepth) {
    struct Case { int32_t w, h; int bpp; uint32_t stride, imageSize, fileSize, offset, colours; };
    // For 3 x 1 at 1 bit: the stride is 4, the table is 2 entries of 4 bytes, so the pixels start
    // at 54 + 8 = 62 and the file is 66 bytes.
    const Case cases[] = {
        {1, 1, 32, 4, 4, 58, 54, 0},
        {3, 2, 24, 12, 24, 78, 54, 0},
        {5, 1, 16, 12, 12, 66, 54, 0},
        {800, 600, 32, 3200, 1920000, 1920054, 54, 0},
        {3, 1, 8, 4, 4, 1082, 1078, 256},
        {3, 1, 4, 4, 4, 122, 118, 16},
        {3, 1, 1, 4, 4, 66, 62, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " at " + std::to_string(c.bpp));
        PixelSurface s(c.w, c.h, c.bpp);
        EXPECT_EQ(s.Stride(), c.stride);
        EXPECT_EQ(BmpFileSize(c.w, c.h, c.bpp), c.fileSize);
        const std::string h = EncodeHeaders(s);
        // Must stop the test on failure, since the reads below index into the header without a
        // bounds check.
        ASSERT_EQ(h.size(), c.offset);
        EXPECT_EQ(h.substr(0, 2), "BM");
        EXPECT_EQ(Field(h, 2, 4), c.fileSize);
        EXPECT_EQ(Field(h, 6, 4), 0u);  // both reserved words
        EXPECT_EQ(Field(h, 10, 4), c.offset);
        EXPECT_EQ(Field(h, 14, 4), 40u);
        EXPECT_EQ(Field(h, 18, 4), uint32_t(c.w));
        EXPECT_EQ(Field(h, 22, 4), uint32_t(c.h));
        EXPECT_EQ(Field(h, 26, 2), 1u);
        EXPECT_EQ(Field(h, 28, 2), uint32_t(c.bpp));
        EXPECT_EQ(Field(h, 30, 4), 0u);
        EXPECT_EQ(Field(h, 34, 4), c.imageSize);
        EXPECT_EQ(Field(h, 38, 4), 0u);
        EXPECT_EQ(Field(h, 42, 4), 0u);
        EXPECT_EQ(Field(h, 46, 4), c.colours);
        EXPECT_EQ(Field(h, 50, 4), 0u);
        // Ties the header to the surface: the size it announces must equal what is really written
        // after it.
        EXPECT_EQ(h.size() + s.SizeBytes(), c.fileSize);
    }
}

TEST(BmpEncodeHeaders, ColourTablesAreBlueGreenRedZero) {
    for (int bpp : {1, 4, 8}) {
        PixelSurface s(1, 1, bpp);
        const std::string h = EncodeHeaders(s);
        // Field reads little-endian, so bytes in the order blue, green, red, zero come back as
        // 0x00RRGGBB and compare directly with the palette entry.
        const auto& palette = PaletteFor(bpp);
        ASSERT_EQ(h.size(), 54 + 4 * palette.size());
        for (size_t i = 0; i < palette.size(); ++i)
            ASSERT_EQ(Field(h, 54 + 4 * i, 4), palette[i]) << bpp << " bpp entry " << i;
    }
    // Known entries, so that a red/blue swap in the table shows.
    const std::string vga = EncodeHeaders(PixelSurface(1, 1, 4));
    // The explicit length is needed because the literal contains zero bytes, at which a plain C
    // string would end.
    EXPECT_EQ(vga.substr(54 + 4 * 9, 4), std::string("\0\0\xFF\0", 4));   // red
    EXPECT_EQ(vga.substr(54 + 4 * 12, 4), std::string("\xFF\0\0\0", 4));  // blue
    const std::string mono = EncodeHeaders(PixelSurface(1, 1, 1));
    EXPECT_EQ(mono.substr(54), std::string("\0\0\0\0\xFF\xFF\xFF\0", 8));
}

TEST(BmpEncodeFile, WhiteOnePixel) {
    // Nothing is painted, so this pins the initial fill, whose fourth byte is 0xFF, unlike the 0
    // of pixels set through SetRow.
    PixelSurface s(1, 1, 32);
    EXPECT_EQ(FileBytes(s), ExpectedBmp(1, 1, 32)
                                .RowFromTop({0xFF, 0xFF, 0xFF, 0xFF})
                                .Bytes());
}

// Top row red, lime, blue; bottom row white, black, 0x123456. A file with
// its rows flipped or red and blue swapped differs from the expected one.
TEST(BmpEncodeFile, AsymmetricPictureBottomRowFirstInBlueGreenRed) {
    const std::vector<uint32_t> top = {kRed, kLime, kBlue};
    const std::vector<uint32_t> bottom = {kWhite, kBlack, 0x123456};

    PixelSurface s24(3, 2, 24);
    SetRow(s24, 0, top);
    SetRow(s24, 1, bottom);
    const std::string file = FileBytes(s24);
    EXPECT_EQ(file, ExpectedBmp(3, 2, 24)
                        .RowFromTop(Bgr({kRed, kLime, kBlue}, false))
                        .RowFromTop(Bgr({kWhite, kBlack, 0x123456}, false))
                        .Bytes());
    // Plainly: the first pixel in the file is the bottom-left one, the last
    // row is the top row.
    EXPECT_EQ(file.substr(54, 3), "\xFF\xFF\xFF");
    // The stride is 12, 9 bytes of pixels and 3 of padding, so the top row starts 12 bytes before
    // the end and its red pixel reads 00 00 FF.
    EXPECT_EQ(file.substr(file.size() - 12, 3), std::string("\0\0\xFF", 3));

    PixelSurface s32(3, 2, 32);
    SetRow(s32, 0, top);
    SetRow(s32, 1, bottom);
    EXPECT_EQ(FileBytes(s32), ExpectedBmp(3, 2, 32)
                                  .RowFromTop(Bgr({kRed, kLime, kBlue}, true))
                                  .RowFromTop(Bgr({kWhite, kBlack, 0x123456}, true))
                                  .Bytes());

    // Each channel keeps its top 5 bits: 0x123456 gives red 2, green 6, blue 10, and 2 << 10 | 6
    // << 5 | 10 is 0x08CA. The 6 bytes of a row are padded to 8.
    PixelSurface s16(3, 2, 16);
    SetRow(s16, 0, top);
    SetRow(s16, 1, bottom);
    EXPECT_EQ(FileBytes(s16), ExpectedBmp(3, 2, 16)
                                  .RowFromTop(Words555({0x7C00, 0x03E0, 0x001F}))
                                  .RowFromTop(Words555({0x7FFF, 0x0000, 0x08CA}))
                                  .Bytes());
}

TEST(BmpEncodeFile, PaletteDepthsWithTables) {
    const std::vector<uint32_t> top = {kRed, kLime, kBlue};
    const std::vector<uint32_t> bottom = {kWhite, kBlack, kWhite};
    struct Case { int bpp; std::vector<uint8_t> topIdx, bottomIdx; };
    // The expected table comes from PaletteFor itself, so this test pins the indices and the
    // layout; known table entries are checked in ColourTablesAreBlueGreenRedZero.
    const Case cases[] = {
        {8, {180, 30, 5}, {215, 0, 215}},
        {4, {9, 10, 12}, {15, 0, 15}},
        {1, {0, 0, 0}, {1, 0, 1}},  // pure colours are nearer black than white
    };
    for (const Case& c : cases) {
        PixelSurface s(3, 2, c.bpp);
        SetRow(s, 0, top);
        SetRow(s, 1, bottom);
        EXPECT_EQ(FileBytes(s), ExpectedBmp(3, 2, c.bpp)
                                    .Colours(PaletteFor(c.bpp))
                                    .RowFromTop(Packed(c.bpp, c.topIdx))
                                    .RowFromTop(Packed(c.bpp, c.bottomIdx))
                                    .Bytes())
            << c.bpp << " bpp";
    }
}

TEST(BmpEncodeFile, UnpaintedPartsStayWhite) {
    PixelSurface s(4, 3, 24);
    // Paints three of the four pixels in the middle row only, so both a short row and rows left
    // out altogether are covered.
    SetRow(s, 1, {kWhite, kWhite, kBlack});
    const std::vector<uint8_t> white = Bgr({kWhite, kWhite, kWhite, kWhite}, false);
    EXPECT_EQ(FileBytes(s), ExpectedBmp(4, 3, 24)
                                .RowFromTop(white)
                                .RowFromTop(Bgr({kWhite, kWhite, kBlack, kWhite}, false))
                                .RowFromTop(white)
                                .Bytes());
}

TEST(BmpEncodeFile, RendererRowsAt800x600) {
    PixelSurface s(800, 600, 32);
    std::vector<uint8_t> row(800 * 4);
    for (int32_t y = 0; y < 600; ++y) {
        // The pattern shifts by one from row to row, so a row taken from its neighbour's place
        // shows.
        for (size_t i = 0; i < row.size(); ++i) row[i] = uint8_t(i + y);
        s.SetRowBGRA(y, row.data(), 800);
    }
    const std::string file = FileBytes(s);
    ASSERT_EQ(file.size(), 1920054u);
    // Top row (y = 0) last, bottom row (y = 599) first.
    EXPECT_EQ(uint8_t(file[file.size() - 3200]), 0);
    EXPECT_EQ(uint8_t(file[54]), uint8_t(599));
    // One stride on is row 598, whose byte 1 holds 599 cut to 8 bits, 87.
    EXPECT_EQ(uint8_t(file[54 + 3200 + 1]), uint8_t(598 + 1));
}

TEST(BmpPictureSize, Boundaries) {
    // Held in 64 bits so that maxInt32 + 1 below is a real width and not an overflow.
    const int64_t maxInt32 = std::numeric_limits<int32_t>::max();
    struct Case { int64_t w, h; int bpp; bool fits; };
    const Case cases[] = {
        {1280, 4000000, 32, false},
        {1280, 838860, 32, true},  // 4294963254 bytes
        {1280, 838861, 32, false},
        {1073741810, 1, 32, true},  // 4294967294 bytes, the largest even size
        {1073741811, 1, 32, false},
        {12, 357913851, 8, true},   // 4294967290 bytes with the colour table
        {12, 357913941, 8, false},  // pixels alone fit, with the table they do not
        {maxInt32, 1, 1, true},
        {maxInt32 + 1, 1, 1, false},  // bytes fit; the signed width field does not
        {int64_t(1) << 59, 1, 32, false},  // 2^64 bits a row would wrap to zero
        {std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max(), 32, false},
        {-1, 10, 32, false},
        {10, -1, 32, false},
        {0, 0, 32, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h) + " at " + std::to_string(c.bpp));
        if (c.fits) {
            EXPECT_NO_THROW(CheckPictureSize(c.w, c.h, c.bpp));
            // An accepted size must also fit the 32-bit file size field of the header.
            EXPECT_LE(BmpFileSize(c.w, c.h, c.bpp), 4294967295u);
        } else {
            EXPECT_THROW(CheckPictureSize(c.w, c.h, c.bpp), tarvelo::ERangeError);
        }
    }
}

TEST(BmpPictureSize, RefusalMessage) {
    EXPECT_THROW_MSG(CheckPictureSize(1280, 4000000, 32), tarvelo::ERangeError,
                     "The page is 1280 x 4000000 pixels; that picture is too large to write as a BMP file");
}

TEST(BmpPictureSize, FileSizeIn64BitsWithoutWrapping) {
    EXPECT_EQ(BmpFileSize(1280, 4000000, 32), 20480000054u);
    // A size beyond 64 bits is reported as the largest value, so comparing it with a limit still
    // refuses it. Here the row alone overflows; in the next case the row is 2^32 bytes and only
    // the product with the height does.
    EXPECT_EQ(BmpFileSize(int64_t(1) << 59, 1, 32), std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(BmpFileSize(int64_t(1) << 30, int64_t(1) << 40, 32),
              std::numeric_limits<uint64_t>::max());
    // With no width there are no pixel bytes, leaving 54 bytes of headers and 256 table entries of
    // 4 bytes.
    EXPECT_EQ(BmpFileSize(0, 5, 8), 1078u);
    EXPECT_THROW(BmpFileSize(1, 1, 3), tarvelo::EInvalidOperation);
}

/*
 * Turns one raw protocol reply into rows of a surface, reusing the reply's buffer at each stage.
 * The base64 text is found by a byte search and decoded over itself, and the PNG's compressed
 * parts are then joined inside those same bytes, so the reply is spent afterwards. The usual form
 * is inflated into the scratch rows, unfiltered top down and copied out. Another form is
 * recognised before the PNG bytes are changed, so Qt can still read them. Unusable input ends in
 * ERendererError.
 */
#include "browser/Screenshot.h"

#include "browser/DevToolsConnection.h"
#include "common/Errors.h"
#include "image/PixelSurface.h"
#include "image/PngFilters.h"

#include <QBuffer>
#include <QImageReader>
#include <QJsonObject>
#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <libdeflate.h>
#include <new>
#include <vector>

namespace tarvelo::browser {
namespace {

// Maps a character to its six-bit value ('A' to 0, '/' to 63) and every other byte, '=' included,
// to -1, so that one sign test finds a bad character.
constexpr std::array<int8_t, 256> MakeTable() {
    std::array<int8_t, 256> table{};
    for (auto& v : table)
        v = -1;
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i)
        table[uint8_t(alphabet[i])] = int8_t(i);
    return table;
}
constexpr std::array<int8_t, 256> kTable = MakeTable();

[[noreturn]] void Fail(const char* what) { throw ERendererError(what); }

// The sizes are 64-bit because a PNG header can claim up to 4294967295, which an int would show as
// negative.
[[noreturn]] void WrongSize(qint64 width, qint64 height, int wantWidth, int wantHeight) {
    throw ERendererError(QStringLiteral("The web renderer drew %1 x %2 pixels instead of %3 x %4")
                             .arg(width).arg(height).arg(wantWidth).arg(wantHeight)
                             .toStdString());
}

// Each byte is widened before its shift: a plain p[0] << 24 would be done in a signed int and
// overflow from 0x80 on.
uint32_t BigEndian32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Undoes one row's PNG filter in place; `up` is the row above, already undone.
void Unfilter(uint8_t filter, uint8_t* row, const uint8_t* up, size_t bytes, int step) {
    switch (filter) {
        case 0:
            return;
        case 1:
            // The first pixel has no left neighbour, which counts as zero, so it stands as it is.
            // The loop must run left to right, since it adds bytes already undone.
            for (size_t i = size_t(step); i < bytes; ++i) row[i] = uint8_t(row[i] + row[i - step]);
            return;
        case 2:
            for (size_t i = 0; i < bytes; ++i) row[i] = uint8_t(row[i] + up[i]);
            return;
        case 3:
            for (size_t i = 0; i < size_t(step); ++i) row[i] = uint8_t(row[i] + (up[i] >> 1));
            // The sum needs more than eight bits: 200 and 100 average to 150, but wrapped to 44
            // first they would give 22.
            for (size_t i = size_t(step); i < bytes; ++i)
                row[i] = uint8_t(row[i] + ((unsigned(row[i - step]) + up[i]) >> 1));
            return;
        case 4:
            // With left and upper left both zero, Paeth's choice is the byte above.
            for (size_t i = 0; i < size_t(step); ++i) row[i] = uint8_t(row[i] + up[i]);
            for (size_t i = size_t(step); i < bytes; ++i)
                row[i] = uint8_t(row[i] + image::Paeth(row[i - step], up[i], up[i - step]));
            return;
        default:
            Fail("The web renderer's picture cannot be read");
    }
}

enum class Png { Done, OtherForm };

// The browser's own PNGs (8-bit RGB or RGBA, not interlaced) are inflated at once
// into scratch rows and put straight into the surface; libpng and a QImage in
// between cost twice the time. Any other form is left to Qt.
Png DecodeBrowserPng(uint8_t* png, size_t size, int top, int rows, image::PixelSurface& surface,
                     BandScratch& scratch) {
    static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    // 25 bytes are the whole IHDR chunk: length 4, type 4, data 13, checksum 4. The size is tested
    // first, so the header reads below stay inside the buffer.
    if (size < 8 + 25 || std::memcmp(png, kSignature, 8) != 0 || BigEndian32(png + 8) != 13 ||
        std::memcmp(png + 12, "IHDR", 4) != 0)
        Fail("The web renderer's picture cannot be read");
    const uint8_t* header = png + 16;
    const uint32_t width = BigEndian32(header), height = BigEndian32(header + 4);
    const uint8_t depth = header[8], colour = header[9], interlace = header[12];
    if (header[10] != 0 || header[11] != 0)
        Fail("The web renderer's picture cannot be read");
    if (depth != 8 || (colour != 2 && colour != 6) || interlace != 0)
        return Png::OtherForm;
    // Must precede the allocation: from here the scratch size follows from the surface and the
    // band, not from the header's claim.
    if (width != uint32_t(surface.Width()) || height != uint32_t(rows))
        WrongSize(width, height, surface.Width(), rows);

    // The IDAT payloads are moved together in place: one zlib stream for one inflate.
    uint8_t* stream = nullptr;
    size_t streamSize = 0;
    bool ended = false;
    for (size_t at = 8 + 25; at + 12 <= size;) {
        // A chunk takes at least 12 bytes besides its payload, and the loop's condition keeps the
        // subtraction below from wrapping. A length past the end leaves `ended` false, which fails
        // after the loop.
        const size_t length = BigEndian32(png + at);
        const uint8_t* type = png + at + 4;
        if (length > size - at - 12)
            break;
        if (std::memcmp(type, "IDAT", 4) == 0) {
            if (!stream)
                stream = png + at + 8;
            // The target never passes the source, so later chunks stay intact; the two may
            // overlap, hence memmove. With two payloads of 100 bytes, the second moves from offset
            // 112 to 100.
            std::memmove(stream + streamSize, png + at + 8, length);
            streamSize += length;
        } else if (std::memcmp(type, "IEND", 4) == 0) {
            ended = true;
            break;
        } else if (!(type[0] & 0x20) && std::memcmp(type, "PLTE", 4) != 0) {
            Fail("The web renderer's picture cannot be read");  // an unknown critical chunk
        }
        // Ancillary chunks, whose first letter is lower case (bit 0x20 set), are stepped over, as
        // is a palette, which these colour types don't need.
        at += 12 + length;
    }
    if (!stream || !ended)
        Fail("The web renderer's picture cannot be read");

    const int step = colour == 6 ? 4 : 3;
    const size_t rowBytes = size_t(width) * size_t(step);
    // Each row is led by its filter byte: 1000 RGB pixels take 3001 bytes.
    const size_t stride = rowBytes + 1;
    uint8_t* raw = scratch.Rows(stride * rows);
    // With no place given for the actual size, libdeflate succeeds only if the output is filled
    // exactly, so a short picture fails too.
    if (libdeflate_zlib_decompress(scratch.Inflater(), stream, streamSize, raw, stride * rows, nullptr) !=
        LIBDEFLATE_SUCCESS)
        Fail("The web renderer's picture cannot be read");

    // The row above the first counts as zeros.
    const std::vector<uint8_t> none(rowBytes, 0);
    const uint8_t* up = none.data();
    for (int row = 0; row < rows; ++row) {
        uint8_t* line = raw + size_t(row) * stride;
        Unfilter(line[0], line + 1, up, rowBytes, step);
        surface.SetRowRGB(top + row, line + 1, int32_t(width), step);
        up = line + 1;
    }
    return Png::Done;
}

}  // namespace

BandScratch::BandScratch() : inflater_(libdeflate_alloc_decompressor()) {
    if (!inflater_)
        throw std::bad_alloc();
}

BandScratch::~BandScratch() { libdeflate_free_decompressor(inflater_); }

uint8_t* BandScratch::Rows(size_t bytes) {
    if (bytes > capacity_) {
        rows_.reset();
        // Plain new[] leaves the bytes unset, where make_unique would zero them for nothing.
        rows_.reset(new uint8_t[bytes]);
        capacity_ = bytes;
    }
    return rows_.get();
}

qsizetype DecodeBase64InPlace(char* text, qsizetype length) {
    while (length > 0 && text[length - 1] == '=')
        --length;
    // One character left over holds six bits, too few for a byte.
    if (length % 4 == 1)
        return -1;
    const auto* in = reinterpret_cast<const uint8_t*>(text);
    auto* out = reinterpret_cast<uint8_t*>(text);
    qsizetype i = 0, o = 0;
    // Four characters make three bytes; the output never overtakes the input.
    for (; i + 4 <= length; i += 4) {
        const int a = kTable[in[i]], b = kTable[in[i + 1]], c = kTable[in[i + 2]], d = kTable[in[i + 3]];
        // -1 has its sign bit set, which survives the OR.
        if ((a | b | c | d) < 0)
            return -1;
        const uint32_t v = uint32_t(a) << 18 | uint32_t(b) << 12 | uint32_t(c) << 6 | uint32_t(d);
        out[o++] = uint8_t(v >> 16);
        out[o++] = uint8_t(v >> 8);
        out[o++] = uint8_t(v);
    }
    const qsizetype rest = length - i;
    // Two characters give one byte and three give two; spare low bits are dropped. "TWE=" is 19,
    // 22, 4 and gives "Ma".
    if (rest >= 2) {
        const int a = kTable[in[i]], b = kTable[in[i + 1]];
        const int c = rest == 3 ? kTable[in[i + 2]] : 0;
        if ((a | b | c) < 0)
            return -1;
        const uint32_t v = uint32_t(a) << 18 | uint32_t(b) << 12 | uint32_t(c) << 6;
        out[o++] = uint8_t(v >> 16);
        if (rest == 3)
            out[o++] = uint8_t(v >> 8);
    }
    return o;
}

void DecodeScreenshotBand(QByteArray& reply, int top, int rows, image::PixelSurface& surface,
                          BandScratch& scratch) {
    static const QByteArray key = QByteArrayLiteral("\"data\":\"");
    const qsizetype at = reply.indexOf(key);
    if (at < 0) {
        const DevToolsMessage message = ParseDevToolsMessage(reply);
        if (!message.error.isEmpty())
            throw ERendererError(
                QStringLiteral("Protocol error (Page.captureScreenshot): %1").arg(message.error).toStdString());
        Fail("The web renderer drew nothing");
    }
    // data() detaches a shared buffer first, so other copies of the reply keep their text.
    char* begin = reply.data() + at + key.size();
    const char* end = static_cast<const char*>(
        std::memchr(begin, '"', size_t(reply.size() - (at + key.size()))));
    if (!end)
        Fail("The web renderer's picture cannot be read");
    const qsizetype length = DecodeBase64InPlace(begin, end - begin);
    if (length <= 0)
        Fail(length == 0 ? "The web renderer drew nothing" : "The web renderer's picture cannot be read");
    if (DecodeBrowserPng(reinterpret_cast<uint8_t*>(begin), size_t(length), top, rows, surface, scratch) ==
        Png::Done)
        return;

    // Not a copy: the bytes stay the reply's, which outlives the reader.
    QByteArray png = QByteArray::fromRawData(begin, length);
    QBuffer buffer(&png);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "png");
    // Qt refuses pictures over 128 MB unless told; a band of a very wide page is larger.
    const qint64 bandBytes = qint64(surface.Width()) * rows * 8;
    // The limit is in megabytes, rounded up, at 8 bytes a pixel to cover 16-bit RGBA: 20000 x 2000
    // pixels give 306.
    reader.setAllocationLimit(int(std::max<qint64>(128, (bandBytes >> 20) + 1)));
    QImage& image = scratch.Image();
    if (!reader.read(&image))
        Fail("The web renderer's picture cannot be read");
    const int width = surface.Width();
    if (image.width() != width || image.height() != rows)
        WrongSize(image.width(), image.height(), width, rows);
    // Grey, palette and 16-bit pictures become four bytes a pixel, as the row copy below expects.
    if (image.format() != QImage::Format_RGB32 && image.format() != QImage::Format_ARGB32)
        image.convertTo(QImage::Format_RGB32);
    for (int row = 0; row < rows; ++row)
        surface.SetRowBGRA(top + row, image.constScanLine(row), width);
}

}  // namespace tarvelo::browser

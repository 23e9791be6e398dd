#include "browser/Screenshot.h"

#include "browser/DevToolsConnection.h"
#include "common/Errors.h"
#include "image/PixelSurface.h"

#include <QBuffer>
#include <QImageReader>
#include <QJsonObject>
#include <algorithm>
#include <array>
#include <cstring>

namespace tarvelo::browser {
namespace {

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

}  // namespace

qsizetype DecodeBase64InPlace(char* text, qsizetype length) {
    while (length > 0 && text[length - 1] == '=')
        --length;
    if (length % 4 == 1)
        return -1;
    const auto* in = reinterpret_cast<const uint8_t*>(text);
    auto* out = reinterpret_cast<uint8_t*>(text);
    qsizetype i = 0, o = 0;
    // Four characters make three bytes; the output never overtakes the input.
    for (; i + 4 <= length; i += 4) {
        const int a = kTable[in[i]], b = kTable[in[i + 1]], c = kTable[in[i + 2]], d = kTable[in[i + 3]];
        if ((a | b | c | d) < 0)
            return -1;
        const uint32_t v = uint32_t(a) << 18 | uint32_t(b) << 12 | uint32_t(c) << 6 | uint32_t(d);
        out[o++] = uint8_t(v >> 16);
        out[o++] = uint8_t(v >> 8);
        out[o++] = uint8_t(v);
    }
    const qsizetype rest = length - i;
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
                          QImage& scratch) {
    static const QByteArray key = QByteArrayLiteral("\"data\":\"");
    const qsizetype at = reply.indexOf(key);
    if (at < 0) {
        const DevToolsMessage message = ParseDevToolsMessage(reply);
        if (!message.error.isEmpty())
            throw ERendererError(
                QStringLiteral("Protocol error (Page.captureScreenshot): %1").arg(message.error).toStdString());
        Fail("The web renderer drew nothing");
    }
    char* begin = reply.data() + at + key.size();
    const char* end = static_cast<const char*>(
        std::memchr(begin, '"', size_t(reply.size() - (at + key.size()))));
    if (!end)
        Fail("The web renderer's picture cannot be read");
    const qsizetype length = DecodeBase64InPlace(begin, end - begin);
    if (length <= 0)
        Fail(length == 0 ? "The web renderer drew nothing" : "The web renderer's picture cannot be read");

    QByteArray png = QByteArray::fromRawData(begin, length);
    QBuffer buffer(&png);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "png");
    // Qt refuses pictures over 128 MB unless told; a band of a very wide page is larger.
    const qint64 bandBytes = qint64(surface.Width()) * rows * 4;
    reader.setAllocationLimit(int(std::max<qint64>(128, (bandBytes >> 20) + 1)));
    if (!reader.read(&scratch))
        Fail("The web renderer's picture cannot be read");
    const int width = surface.Width();
    if (scratch.width() != width || scratch.height() != rows)
        throw ERendererError(QStringLiteral("The web renderer drew %1 x %2 pixels instead of %3 x %4")
                                 .arg(scratch.width()).arg(scratch.height()).arg(width).arg(rows)
                                 .toStdString());
    if (scratch.format() != QImage::Format_RGB32 && scratch.format() != QImage::Format_ARGB32)
        scratch.convertTo(QImage::Format_RGB32);
    for (int row = 0; row < rows; ++row)
        surface.SetRowBGRA(top + row, scratch.constScanLine(row), width);
}

}  // namespace tarvelo::browser

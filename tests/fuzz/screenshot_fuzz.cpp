// Screenshot bands: any bytes in place of the browser's PNG give pixels or an
// ERendererError, never a read or write outside the buffers.
#include "browser/Screenshot.h"
#include "common/Errors.h"
#include "image/PixelSurface.h"

#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The band's size is the one the PNG claims, kept small; a wrong claim is refused.
    int width = 4, rows = 3;
    if (size >= 24 && std::memcmp(data + 12, "IHDR", 4) == 0) {
        auto big = [&](size_t at) { return uint32_t(data[at]) << 24 | uint32_t(data[at + 1]) << 16 |
                                           uint32_t(data[at + 2]) << 8 | data[at + 3]; };
        if (big(16) >= 1 && big(16) <= 256 && big(20) >= 1 && big(20) <= 256) {
            width = int(big(16));
            rows = int(big(20));
        }
    }
    QByteArray reply = QByteArrayLiteral("{\"id\":1,\"result\":{\"data\":\"") +
                       QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)).toBase64() +
                       QByteArrayLiteral("\"}}");
    tarvelo::image::PixelSurface surface(width, rows + 2, (size & 1) ? 24 : 32);
    tarvelo::browser::BandScratch scratch;
    try {
        tarvelo::browser::DecodeScreenshotBand(reply, 1, rows, surface, scratch);
    } catch (const tarvelo::ERendererError&) {
    }
    return 0;
}

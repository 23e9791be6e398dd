// Turning a screenshot reply (base64 PNG inside the JSON, as the browser sent it)
// into the page image's rows: the real DecodeScreenshotBand whole, and its steps
// (base64, row copy) one by one for the split, with Qt's PNG reader beside them.
//
// The picture is a real capture when TARVELO_BENCH_SHOT names a PNG (bench/run
// passes a band that Chromium encoded with optimizeForSpeed); otherwise a made-up
// page of text-like rows, encoded by Qt at a fast zlib level.
#include "browser/Screenshot.h"
#include "image/PixelSurface.h"

#include <benchmark/benchmark.h>
#include <QBuffer>
#include <QByteArray>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <cstdlib>
#include <string>

namespace {

using tarvelo::image::PixelSurface;

QImage MadeUpPage(int width, int height) {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::white);
    uint32_t seed = 12345;
    for (int y = 0; y < height; ++y) {
        auto* row = reinterpret_cast<uint32_t*>(image.scanLine(y));
        const int line = y / 40;
        for (int x = width - 16; x < width; ++x)
            row[x] = 0xff000000u | uint32_t(line * 2654435761u >> 8);
        if (y % 40 < 12 || y % 40 >= 28)
            continue;
        // Glyph-like runs of dark and antialiased grey pixels.
        for (int x = 12; x < width * 3 / 4; ++x) {
            seed = seed * 1103515245u + 12345u;
            if ((seed >> 16) % 3 == 0)
                row[x] = 0xff000000u | ((seed >> 8) & 0xff) * 0x010101u;
        }
    }
    return image;
}

struct Shot {
    QByteArray png;
    QByteArray reply;  // the message as framed from the pipe, without its NUL
    int width = 0;
    int height = 0;
};

Shot MakeShot(int width, int height) {
    Shot shot;
    if (width == 0) {
        QFile in(QString::fromLocal8Bit(std::getenv("TARVELO_BENCH_SHOT")));
        if (in.open(QIODevice::ReadOnly))
            shot.png = in.readAll();
        const QSize size = QImage::fromData(shot.png, "PNG").size();
        width = size.width();
        height = size.height();
    } else {
        QBuffer buffer(&shot.png);
        buffer.open(QIODevice::WriteOnly);
        QImageWriter writer(&buffer, "PNG");
        writer.setQuality(80);  // zlib level 1 in Qt's mapping, near Chromium's fast encoding
        writer.write(MadeUpPage(width, height));
    }
    shot.width = width;
    shot.height = height;
    shot.reply = QByteArrayLiteral("{\"id\":7,\"result\":{\"data\":\"") + shot.png.toBase64() +
                 QByteArrayLiteral("\"},\"sessionId\":\"8A0C9B4D1E2F3A4B5C6D7E8F9A0B1C2D\"}");
    return shot;
}

void Report(benchmark::State& state, const Shot& shot) {
    state.counters["reply_MB"] = shot.reply.size() / 1e6;
    state.counters["Mpixels"] = shot.width * double(shot.height) / 1e6;
    state.SetItemsProcessed(int64_t(state.iterations()) * shot.width * shot.height);
}

// The real thing. It decodes in the reply's own buffer, so each pass gets a fresh copy.
void BM_Shot_DecodeBand(benchmark::State& state, int width, int height) {
    const Shot shot = MakeShot(width, height);
    PixelSurface surface(shot.width, shot.height, 32);
    tarvelo::browser::BandScratch scratch;
    for (auto _ : state) {
        state.PauseTiming();
        QByteArray reply = shot.reply;
        reply.detach();
        state.ResumeTiming();
        tarvelo::browser::DecodeScreenshotBand(reply, 0, shot.height, surface, scratch);
    }
    Report(state, shot);
}

void BM_Shot_Base64(benchmark::State& state, int width, int height) {
    const Shot shot = MakeShot(width, height);
    const QByteArray text = shot.png.toBase64();
    for (auto _ : state) {
        state.PauseTiming();
        QByteArray copy = text;
        copy.detach();
        state.ResumeTiming();
        benchmark::DoNotOptimize(tarvelo::browser::DecodeBase64InPlace(copy.data(), copy.size()));
    }
    Report(state, shot);
}

// Qt's PNG reader into a reused image: the step DecodeScreenshotBand leaves to it for
// forms other than the browser's, and what it used for every band before.
void BM_Shot_Png(benchmark::State& state, int width, int height) {
    Shot shot = MakeShot(width, height);
    QImage scratch;
    for (auto _ : state) {
        QBuffer buffer(&shot.png);
        buffer.open(QIODevice::ReadOnly);
        QImageReader reader(&buffer, "png");
        reader.read(&scratch);
        benchmark::DoNotOptimize(scratch.constBits());
    }
    Report(state, shot);
}

// The last step: the PNG's R,G,B rows into the surface's B,G,R,0xFF.
void BM_Shot_Rows(benchmark::State& state, int width, int height) {
    const Shot shot = MakeShot(width, height);
    const QImage band = QImage::fromData(shot.png, "PNG").convertToFormat(QImage::Format_RGB888);
    PixelSurface surface(shot.width, shot.height, 32);
    for (auto _ : state) {
        for (int row = 0; row < band.height(); ++row)
            surface.SetRowRGB(row, band.constScanLine(row), band.width(), 3);
        benchmark::ClobberMemory();
    }
    Report(state, shot);
}

// small's whole page, one full band of a tall page (16384 rows a capture), and
// the real capture when there is one.
template <typename Fn>
void Register(const char* name, Fn fn) {
    const std::string base = name;
    benchmark::RegisterBenchmark((base + "/small_1000x3000").c_str(), fn, 1000, 3000)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((base + "/band_1280x16384").c_str(), fn, 1280, 16384)->Unit(benchmark::kMillisecond);
    if (const char* file = std::getenv("TARVELO_BENCH_SHOT"); file && *file)
        benchmark::RegisterBenchmark((base + "/real_band").c_str(), fn, 0, 0)->Unit(benchmark::kMillisecond);
}

const bool registered = [] {
    Register("BM_Shot_DecodeBand", BM_Shot_DecodeBand);
    Register("BM_Shot_Base64", BM_Shot_Base64);
    Register("BM_Shot_Png", BM_Shot_Png);
    Register("BM_Shot_Rows", BM_Shot_Rows);
    return true;
}();

}  // namespace

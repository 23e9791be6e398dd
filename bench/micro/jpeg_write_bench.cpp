// Writing a page's picture as a JPEG file on tmpfs at some qualities, with colour at
// every pixel (4:4:4) or one for each 2 x 2 (4:2:0), in 16384-row bands as a capture
// writes them; the picture and the counters as BM_WritePng's (BenchPicture.h).
#include "BenchPicture.h"
#include "image/Jpeg.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

namespace {

using tarvelo::bench::LoadPicture;
using tarvelo::bench::TimeWriter;
using tarvelo::image::PixelSurface;

void BM_WriteJpeg(benchmark::State& state) {
    static const std::unique_ptr<PixelSurface> picture = LoadPicture();
    const tarvelo::image::JpegOptions options{int(state.range(0)), state.range(1) == 444};
    TimeWriter(state, *picture, "jpg", [&](const std::string& file) {
        return tarvelo::image::JpegFileWriter(file, picture->Width(), picture->Height(), options);
    });
}
// quality, chroma (420 or 444)
BENCHMARK(BM_WriteJpeg)
    ->ArgsProduct({{50, 75, 90, 100}, {420}})
    ->ArgsProduct({{90}, {444}})
    ->ArgNames({"quality", "chroma"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(0.5);

}  // namespace

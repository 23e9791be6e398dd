// Writing a page's picture as a PNG file on tmpfs with each filter, level and count
// of threads, in 16384-row bands as a capture writes them: the time (bytes_per_second
// of the RGB rows) and the file's size over the BMP's (ratio). The picture is the
// first 32768 rows of the 32-bit BMP that TARVELO_BENCH_BMP names (bench/png passes a
// capture of `complex`), else made-up text lines.
#include "BenchPicture.h"
#include "image/Png.h"
#include "image/PixelSurface.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

namespace {

using tarvelo::bench::LoadPicture;
using tarvelo::bench::TimeWriter;
using tarvelo::image::PixelSurface;
using tarvelo::image::PngFilter;

void BM_WritePng(benchmark::State& state) {
    static const std::unique_ptr<PixelSurface> picture = LoadPicture();
    const tarvelo::image::PngOptions options{int(state.range(1)), PngFilter(state.range(0)), 0, int(state.range(2))};
    TimeWriter(state, *picture, "png", [&](const std::string& file) {
        return tarvelo::image::PngFileWriter(file, picture->Width(), picture->Height(), options);
    });
}
// filter (0 None, 1 Sub, 2 Up, 4 Paeth, 5 adaptive), level, threads
BENCHMARK(BM_WritePng)
    ->ArgsProduct({{0, 1, 2, 4, 5}, {1}, {8}})
    ->ArgsProduct({{5}, {2, 3, 6}, {8}})
    ->ArgsProduct({{5}, {1}, {1, 2, 4, 15}})
    ->ArgNames({"filter", "level", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(0.5);

}  // namespace

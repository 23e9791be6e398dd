// Writing an 8000 x 8000 picture as a BMP file on tmpfs, so the disk is out of the
// figure and what is left is the writer's own cost (bytes_per_second).
#include "image/Bmp.h"
#include "image/PixelSurface.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

std::string TmpfsFile() {
    const char* dir = std::getenv("TARVELO_BENCH_TMPFS");
    return std::string(dir && *dir ? dir : "/dev/shm") + "/tarvelo-micro-" + std::to_string(getpid()) + ".bmp";
}

void BM_WriteBmp8000(benchmark::State& state) {
    const int bpp = int(state.range(0));
    tarvelo::image::PixelSurface surface(8000, 8000, bpp);
    std::memset(surface.Data(), 0x5a, surface.SizeBytes());  // every page touched, as a capture leaves it
    const std::string file = TmpfsFile();
    for (auto _ : state) {
        // A new file each time, as `tarvelo out.bmp` usually makes; the unlink is not timed.
        state.PauseTiming();
        unlink(file.c_str());
        state.ResumeTiming();
        tarvelo::image::BmpFileWriter writer(file);
        writer.Commit(surface);
    }
    unlink(file.c_str());
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(surface.SizeBytes()));
}
BENCHMARK(BM_WriteBmp8000)->Arg(32)->Arg(24)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

}  // namespace

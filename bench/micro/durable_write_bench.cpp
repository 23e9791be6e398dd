// What the syncs of a replaced picture cost: a 10240 x 10240 BMP (400 MiB) replacing
// the one before it in a folder on a real disk (TARVELO_BENCH_DISK, /var/tmp unless
// set; not tmpfs, where a sync costs nothing), with the syncs and with them skipped.
#include "image/Bmp.h"
#include "image/FileOps.h"
#include "image/PixelSurface.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string DiskFile() {
    const char* dir = std::getenv("TARVELO_BENCH_DISK");
    return std::string(dir && *dir ? dir : "/var/tmp") + "/tarvelo-durable-" + std::to_string(getpid()) + ".bmp";
}

// Empties the disk's queue untimed, so that no iteration pays for the last one's writeback.
void Settle(const std::string& file) {
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        syncfs(fd);
        close(fd);
    }
}

void BM_ReplaceBmpOnDisk(benchmark::State& state) {
    const bool synced = state.range(0) != 0;
    tarvelo::image::PixelSurface surface(10240, 10240, 32);
    std::memset(surface.Data(), 0x5a, surface.SizeBytes());
    tarvelo::image::FileOps ops = tarvelo::image::SystemFileOps();
    if (!synced) {
        ops.fsync = [](int) { return 0; };
        ops.syncFolder = [](const char*) { return 0; };
    }
    const tarvelo::image::ScopedFileOps scope(&ops);
    const std::string file = DiskFile();
    tarvelo::image::BmpFileWriter(file).Commit(surface);  // the old picture each run replaces
    for (auto _ : state) {
        state.PauseTiming();
        Settle(file);
        state.ResumeTiming();
        tarvelo::image::BmpFileWriter writer(file);
        writer.Commit(surface);
    }
    Settle(file);
    unlink(file.c_str());
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(surface.SizeBytes()));
}
BENCHMARK(BM_ReplaceBmpOnDisk)
    ->ArgName("synced")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

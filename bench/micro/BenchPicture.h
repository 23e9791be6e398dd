#pragma once
// The picture the writers' micro-benchmarks write: the first 32768 rows of the 32-bit
// BMP that TARVELO_BENCH_BMP names (bench/png passes a capture of `complex`), else
// made-up text lines.
#include "image/PixelSurface.h"

#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

namespace tarvelo::bench {

using image::PixelSurface;

constexpr int kBand = 16384;  // rows a band, as a capture writes them

inline std::unique_ptr<PixelSurface> LoadPicture() {
    if (const char* name = std::getenv("TARVELO_BENCH_BMP"); name && *name) {
        std::ifstream in(name, std::ios::binary);
        char head[54];
        in.read(head, sizeof head);
        int32_t width, height, offset;
        std::memcpy(&offset, head + 10, 4);
        std::memcpy(&width, head + 18, 4);
        std::memcpy(&height, head + 22, 4);
        const int rows = std::min(height, 2 * kBand);
        auto surface = std::make_unique<PixelSurface>(width, rows, 32);
        // Bottom-up: the page's top rows are the file's last.
        in.seekg(offset + std::streamoff(height - rows) * width * 4);
        in.read(reinterpret_cast<char*>(surface->Data()), std::streamsize(surface->SizeBytes()));
        return surface;
    }
    auto surface = std::make_unique<PixelSurface>(1280, 2 * kBand, 32);
    for (int y = 0; y < surface->Height(); ++y) {
        uint8_t* row = surface->Row(y);
        for (int x = 0; x < surface->Width(); ++x) {
            const bool ink = (y % 24) < 14 && x > 40 && x < 1000 && ((x / 7 + y / 3) * 2654435761u >> 29) < 3;
            std::memset(row + x * 4, ink ? 0x30 : 0xFF, 3);
        }
    }
    return surface;
}

// Times the writer that make(file) returns writing the picture to a new file on tmpfs
// (/dev/shm, or TARVELO_BENCH_TMPFS) in bands, as a capture writes them: bytes_per_second
// of the RGB rows, the file's size over the 32-bit BMP's (ratio) and in MiB.
template <typename MakeWriter>
void TimeWriter(benchmark::State& state, const PixelSurface& picture, const char* extension, MakeWriter make) {
    const char* dir = std::getenv("TARVELO_BENCH_TMPFS");
    const std::string file = std::string(dir && *dir ? dir : "/dev/shm") + "/tarvelo-micro-" +
                             std::to_string(getpid()) + "." + extension;
    for (auto _ : state) {
        state.PauseTiming();
        unlink(file.c_str());
        state.ResumeTiming();
        auto writer = make(file);
        for (int top = 0; top < picture.Height(); top += kBand)
            writer.WriteRows(picture, top, std::min(kBand, picture.Height() - top));
        writer.Commit(picture);
    }
    struct stat st {};
    stat(file.c_str(), &st);
    unlink(file.c_str());
    state.SetBytesProcessed(int64_t(state.iterations()) * picture.Width() * picture.Height() * 3);
    state.counters["ratio"] = double(st.st_size) / double(picture.SizeBytes());
    state.counters["MiB"] = double(st.st_size) / 1048576.0;
}

}  // namespace tarvelo::bench

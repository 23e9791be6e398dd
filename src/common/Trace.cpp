/*
 * Prints a step's name and the milliseconds since the first Trace call.
 */
#include "common/Trace.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace tarvelo {

void Trace(const char* step) {
    static const bool enabled = std::getenv("TARVELO_TRACE") != nullptr;
    // Initialised once, by the first call, which therefore shows about 0 ms.
    static const auto start = std::chrono::steady_clock::now();
    if (!enabled)
        return;
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::fprintf(stderr, "[%9.1f ms] %s\n", ms, step);
}

}  // namespace tarvelo

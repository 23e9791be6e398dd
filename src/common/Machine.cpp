/*
 * Asks Linux what memory and processors this process can use.
 */
#include "common/Machine.h"

#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <thread>

namespace tarvelo {

uint64_t AvailableMemory() {
    std::FILE* file = std::fopen("/proc/meminfo", "r");
    if (!file)
        return 0;
    char line[256];
    unsigned long long kib = 0;
    // Other lines leave kib at 0, so a missing entry also gives 0.
    while (std::fgets(line, sizeof line, file))
        if (std::sscanf(line, "MemAvailable: %llu kB", &kib) == 1)
            break;
    std::fclose(file);
    return uint64_t(kib) * 1024;
}

int UsableProcessors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return CPU_COUNT(&set);
    // hardware_concurrency() may return 0 when it cannot tell.
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace tarvelo

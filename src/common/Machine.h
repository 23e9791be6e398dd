#pragma once
// What this process may use of the machine: processors and memory.
#include <cstdint>

namespace tarvelo {

// Memory that can be had without taking it from others, in bytes; 0 when unknown.
uint64_t AvailableMemory();

// The processors this process may run on (its affinity: taskset, a cluster's
// allocation), at least 1.
int UsableProcessors();

}  // namespace tarvelo

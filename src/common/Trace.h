#pragma once
// Step timestamps on standard error when TARVELO_TRACE is set: where a capture's
// time goes, without a profiler.
namespace tarvelo {
void Trace(const char* step);
}

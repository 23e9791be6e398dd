#pragma once
// tarvelo-batch as a process: its command line, what must hold before anything
// starts (the settings, OUTDIR, the list, a browser, the report's place), then the
// batch, or a worker's life when it is one.
namespace tarvelo::batch {

// The whole process: its exit code.
int Run(int argc, char** argv);

}  // namespace tarvelo::batch

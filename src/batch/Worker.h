#pragma once
// A worker: one warm browser, one capture at a time (the job's waits are nested event
// loops over file-level state), each page in a browser context of its own. It reads
// requests on standard input and answers on standard output (see Protocol.h): ready
// once it runs, alive at least once a second while it works, done for each page.

namespace tarvelo::batch {

// The process's whole life as a worker: its exit code.
int RunWorker(int argc, char** argv);

}  // namespace tarvelo::batch

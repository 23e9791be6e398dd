#pragma once
// What the batch says on standard error as it ends: the pages written and failed,
// the time taken and where the report is; first, why the report could not be
// written, when it could not, and what stopped the batch, when something did.
#include <string>

namespace tarvelo::batch {

struct Ending {
    int written = 0;
    int failed = 0;
    double seconds = 0;
    int signal = 0;           // the signal that ended the batch; 0 for none
    std::string reportName;   // empty: standard output
    std::string reportError;  // why the report could not be written; empty when it could
};

// With its line breaks.
std::string Summary(const Ending& ending);

}  // namespace tarvelo::batch

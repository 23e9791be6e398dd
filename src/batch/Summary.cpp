/*
 * Puts the batch's closing message together from an Ending, as one string for the caller to print.
 */
#include "batch/Summary.h"

#include "common/Interrupt.h"
#include "common/Printable.h"

#include <cstdio>
#include <cstring>

namespace tarvelo::batch {

std::string Summary(const Ending& ending) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", ending.seconds);
    std::string text;
    if (!ending.reportError.empty())
        text += "tarvelo-batch: " + ending.reportError + "\n";
    text += "tarvelo-batch: ";
    if (ending.signal != 0)
        text += "stopped by " + SignalName(ending.signal) + ": ";
    // One page written, two failed and 3.24 seconds read '1 page written, 2 failed, in 3.2 s';
    // zero takes the plural, '0 pages'.
    text += std::to_string(ending.written) + (ending.written == 1 ? " page" : " pages") + " written, " +
            std::to_string(ending.failed) + " failed, in " + seconds + " s; the report is " +
            (ending.reportName.empty() ? std::string("on standard output") : "in '" + Printable(ending.reportName) + "'") +
            "\n";
    return text;
}

}  // namespace tarvelo::batch

#pragma once
// What tarvelo-batch is asked to do: its options and operands, and the list of
// pages read from LIST or standard input. Both are plain parsing, apart from the run.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/PictureFormat.h"

namespace tarvelo::batch {

struct Options {
    enum class Mode { Run, Help, Version, Worker };
    Mode mode = Mode::Run;
    int32_t delaySeconds = 0;
    int jobs = 0;             // 0: DefaultJobs()
    std::string report;       // empty: standard output
    std::optional<PictureFormat> format;  // unset: as TARVELO_FORMAT says
    std::string outDir;
    std::string list;         // empty: standard input
};

// Pages at once when --jobs is not given: half the processors (a capture keeps
// about two busy), at least one.
int DefaultJobs();

// Throws EConvertError or ERangeError with the message the user sees.
Options ParseOptions(int argc, const char* const* argv);

// One page of the list: its line number, the picture's file name within OUTDIR and
// its address; a line that cannot be captured carries why instead.
struct Page {
    int line = 0;
    std::string file;
    std::string url;
    std::string error;
};

// Lines are an address, or NAME<TAB>URL; blank lines and those starting with '#'
// (after leading blanks) are skipped. N.bmp for an address alone, NAME.bmp else
// (or .png, or the extension given).
std::vector<Page> ParseList(const std::string& text, const std::string& extension = "bmp");

// The usage text --help prints.
std::string HelpText();

}  // namespace tarvelo::batch

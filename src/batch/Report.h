#pragma once
// The report: its line of column names, then a row a page in the order pages end,
// each written through at once so that what was said stays whatever ends the batch.
// Cells are apart by tabs; none holds a tab, a line break or anything raw that a
// terminal would act on.
#include "batch/BatchInput.h"
#include "batch/Protocol.h"

#include <QString>
#include <cstdio>
#include <string>
#include <utility>

namespace tarvelo::batch {

inline constexpr char kReportHeader[] = "line\tcode\tfile\turl\tstatus\tfinal_url\twidth\theight\tseconds\tmessage";

// Where the report goes: its file, open for writing, and its name for messages
// (empty for standard output).
struct ReportFile {
    std::FILE* file = stdout;
    std::string name;
};

// A page's row, with its line break. A page without a file (the list's own failure)
// has an empty file cell, as it has no picture in OUTDIR.
std::string ReportRow(const std::string& outDir, const Page& page, double seconds, const Outcome& outcome);

// Why the report may not go where it was asked to: it would replace the list, or
// a picture the batch writes; empty when it may.
std::string ReportClash(const std::string& report, int listFd, const std::string& outDir,
                        const std::string& extension);

class ReportWriter {
public:
    explicit ReportWriter(ReportFile file) : file_(std::move(file)) {}
    // False once the report cannot be written, Error() saying why.
    bool Write(const std::string& text);
    const std::string& Error() const { return error_; }
    const std::string& Name() const { return file_.name; }
    bool ToStandardOutput() const { return file_.file == stdout; }

private:
    ReportFile file_;
    std::string error_;
};

// A message on one line of the report: tabs and line breaks would split it.
QString OneLine(const QString& text);

}  // namespace tarvelo::batch

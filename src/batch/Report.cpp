/*
 * Builds the report's rows, finds report paths that would clash with the batch's own files, and
 * writes the text out. ReportRow makes its cells fit for one line: addresses pass through Shown,
 * messages through MessageCell. ReportClash compares file identities first and resolved paths
 * after, and ReportWriter flushes after each write and keeps the reason for a failure. OneLine
 * also serves the worker, for the message it sends back.
 */
#include "batch/Report.h"

#include "common/Printable.h"
#include "common/ShortAddress.h"

#include <QString>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>

namespace tarvelo::batch {
namespace {

// A message in the report: on one line, nothing raw that a terminal would act on.
// Addresses and files keep even their tabs, escaped.
std::string MessageCell(const std::string& text) {
    // Tabs and breaks become spaces first, so Printable does not meet them.
    return Printable(OneLine(QString::fromStdString(text)).toStdString());
}

// An address as messages show it, whole: its password hidden.
std::string Shown(const std::string& address) { return Printable(HidePassword(address)); }

}  // namespace

std::string ReportRow(const std::string& outDir, const Page& page, double seconds, const Outcome& outcome) {
    char time[32];
    std::snprintf(time, sizeof time, "%.1f", seconds);
    // Zero or less leaves the cell empty, as for a page with no HTTP status or no picture.
    const auto number = [](int value) { return value > 0 ? std::to_string(value) : std::string(); };
    return std::to_string(page.line) + "\t" + std::to_string(outcome.code) + "\t" +
           (page.file.empty() ? std::string() : Printable(PicturePath(outDir, page))) + "\t" + Shown(page.url) +
           "\t" + number(outcome.status) + "\t" + Shown(outcome.shown) + "\t" + number(outcome.width) + "\t" +
           number(outcome.height) + "\t" + time + "\t" + MessageCell(outcome.message) + "\n";
}

std::string ReportClash(const std::string& report, int listFd, const std::string& outDir,
                        const std::string& extension) {
    namespace fs = std::filesystem;
    struct stat reportInfo {}, listInfo {};
    // Device and inode are compared, not names, so a link to the list is caught too. Only a
    // regular file counts: a terminal may be both. A report that does not exist yet fails stat and
    // goes on to the path checks.
    if (stat(report.c_str(), &reportInfo) == 0 && S_ISREG(reportInfo.st_mode) && fstat(listFd, &listInfo) == 0 &&
        reportInfo.st_dev == listInfo.st_dev && reportInfo.st_ino == listInfo.st_ino)
        return "the report '" + report + "' is the list itself, which it would replace";
    std::error_code error;
    const fs::path where = fs::weakly_canonical(fs::absolute(report, error), error);
    const fs::path folder = fs::weakly_canonical(fs::absolute(outDir, error), error);
    if (error)
        return {};
    if (where == folder)
        return "the report '" + report + "' is OUTDIR";
    // With the extension 'png', OUTDIR/report.png is refused but OUTDIR/sub/report.png passes.
    if (where.parent_path() == folder && where.extension() == "." + extension)
        return "the report '" + report + "' may be the name of a picture of this batch (OUTDIR's *." + extension +
               " are its pictures)";
    return {};
}

bool ReportWriter::Write(const std::string& text) {
    if (std::fputs(text.c_str(), file_.file) >= 0 && std::fflush(file_.file) == 0)
        return true;
    error_ = "cannot write the report " +
             (file_.name.empty() ? std::string("to standard output") : "'" + file_.name + "'") + ": " +
             std::strerror(errno);
    return false;
}

QString OneLine(const QString& text) {
    QString line = text;
    // Replaced one for one, so a carriage return and line feed inside the text become two spaces;
    // trimmed() drops those at the ends.
    for (QChar& c : line)
        if (c == QLatin1Char('\t') || c == QLatin1Char('\n') || c == QLatin1Char('\r'))
            c = QLatin1Char(' ');
    return line.trimmed();
}

}  // namespace tarvelo::batch

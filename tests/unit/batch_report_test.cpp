// The report's rows and the batch's last words, built without running anything.
#include <gtest/gtest.h>

#include <csignal>
#include <sstream>
#include <string>
#include <vector>

#include "batch/Report.h"
#include "batch/Summary.h"

using namespace tarvelo::batch;

namespace {

std::vector<std::string> Cells(const std::string& row) {
    std::vector<std::string> cells;
    std::istringstream split(row);
    for (std::string cell; std::getline(split, cell, '\t');) cells.push_back(cell);
    return cells;
}

// Whatever a page or its message holds, its row is one line of the header's cells.
TEST(BatchReportTest, EveryRowIsOneLineOfTheHeadersCells) {
    Outcome failed;
    failed.code = 2;
    failed.message = "cannot read the list 'l': Input/output error";
    Outcome multiline;
    multiline.code = 2;
    multiline.message = "first\tsecond\r\nthird\x1b[2J\n";
    const struct {
        const char* what;
        Page page;
        Outcome outcome;
        std::vector<std::string> cells;
    } cases[] = {
        // The list's own failure has no picture: no "out/" in its file cell.
        {"no file", {7, "", "", ""}, failed,
         {"7", "2", "", "", "", "", "", "", "0.0", "cannot read the list 'l': Input/output error"}},
        {"an address with a password", {5, "5.bmp", "http://u:secret@a/", ""},
         Outcome{0, 200, "http://u:secret@a/", 800, 600, "m"},
         {"5", "0", "out/5.bmp", "http://u:***@a/", "200", "http://u:***@a/", "800", "600", "0.0", "m"}},
        {"message of several lines", {3, "3.bmp", "http://a/\x7f", ""}, multiline,
         {"3", "2", "out/3.bmp", "http://a/\\x7f", "", "", "", "", "0.0", "first second  third\\x1b[2J"}},
    };
    const size_t columns = Cells(kReportHeader).size();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string row = ReportRow("out", c.page, 0.04, c.outcome);
        ASSERT_TRUE(row.ends_with("\n"));
        EXPECT_EQ(row.find('\n'), row.size() - 1) << row;
        EXPECT_EQ(Cells(row.substr(0, row.size() - 1)), c.cells);
        EXPECT_EQ(c.cells.size(), columns);
    }
}

// What ended the batch, and why its report stopped, come before the count.
TEST(BatchSummaryTest, SaysWhatStoppedTheBatchAndWhereItsReportIs) {
    const struct {
        Ending ending;
        std::string said;
    } cases[] = {
        {{1, 0, 2.04, 0, "", ""},
         "tarvelo-batch: 1 page written, 0 failed, in 2.0 s; the report is on standard output\n"},
        {{0, 3, 0.06, SIGINT, "r\x1b.tsv", ""},
         "tarvelo-batch: stopped by SIGINT: 0 pages written, 3 failed, in 0.1 s; the report is in 'r\\x1b.tsv'\n"},
        {{2, 1, 9, 0, "r", "cannot write the report 'r': No space left on device"},
         "tarvelo-batch: cannot write the report 'r': No space left on device\n"
         "tarvelo-batch: 2 pages written, 1 failed, in 9.0 s; the report is in 'r'\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.said);
        EXPECT_EQ(Summary(c.ending), c.said);
    }
}

}  // namespace

// The batch against workers that misbehave, played by small scripts: none may
// leave it waiting, and each fails only what it held.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "batch/Batch.h"
#include "batch/ListReader.h"
#include "support/Scratch.h"

using namespace tarvelo::batch;
using namespace tarvelo::test;
using namespace std::chrono_literals;

namespace {

struct Row {
    std::vector<std::string> cells;
};

class BatchWorkersTest : public ::testing::Test {
protected:
    // Runs the batch over pages with `worker` as each worker's program; the report's rows.
    std::vector<std::vector<std::string>> RunWith(const std::string& worker, int pages, int jobs, int& code) {
        return RunList(worker, List(pages), jobs, code);
    }

    static std::string List(int pages) {
        std::string list;
        for (int i = 0; i < pages; ++i) list += "http://127.0.0.1:9/" + std::to_string(i) + "\n";
        return list;
    }

    // As RunWith, over the list's text, from a file or through a pipe.
    std::vector<std::vector<std::string>> RunList(const std::string& worker, const std::string& list, int jobs,
                                                  int& code, bool throughPipe = false) {
        std::string path = scratch_.File("list");
        int ends[2] = {-1, -1};
        if (throughPipe) {
            // All of it written and the pipe closed: still nobody knows it has ended
            // until it is read again.
            EXPECT_EQ(pipe(ends), 0);
            EXPECT_EQ(write(ends[1], list.data(), list.size()), ssize_t(list.size()));
            close(ends[1]);
            path = "/dev/fd/" + std::to_string(ends[0]);
        } else {
            WriteFile(path, list);
        }
        Options options;
        options.outDir = scratch_.File("out");
        options.jobs = jobs;
        ListReader reader(path, ListParser());
        if (throughPipe)
            close(ends[0]);
        ReportFile report{std::fopen(scratch_.File("report").c_str(), "w"), "report"};
        BatchLimits limits;
        limits.silence = 1s;
        limits.stopGrace = 2s;
        {
            Batch batch(options, reader, report, QString::fromStdString(worker), limits);
            code = batch.Run();
        }
        std::fclose(report.file);
        std::vector<std::vector<std::string>> rows;
        std::istringstream in(ReadFile(scratch_.File("report")));
        for (std::string line; std::getline(in, line);) {
            std::vector<std::string> cells;
            std::istringstream split(line + "\t");
            for (std::string cell; std::getline(split, cell, '\t');) cells.push_back(cell);
            rows.push_back(cells);
        }
        return rows;
    }

    std::string Script(const std::string& name, const std::string& body) {
        const std::string path = scratch_.File(name);
        WriteFile(path, "#!/bin/sh\n" + body);
        chmod(path.c_str(), 0755);
        return path;
    }

    ScratchDir scratch_;
};

TEST_F(BatchWorkersTest, WorkersThatCannotBeHadFailEveryPageAndEndTheBatch) {
    const struct {
        const char* what;
        std::string program;
        std::string said;
    } cases[] = {
        {"no such program", scratch_.File("no-such-worker"), "The capture's process cannot be started: "},
        {"one that ends before it runs", Script("ends", "exit 3\n"), "exit code 3"},
        {"one that never speaks", Script("mute", "exec sleep 600\n"), "stopped answering for 1 s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int code = -1;
        const auto rows = RunWith(c.program, 4, 2, code);
        EXPECT_EQ(code, 2);
        ASSERT_EQ(rows.size(), 5u);
        EXPECT_EQ(rows[0].size(), 10u);
        EXPECT_EQ(rows[0][0], "line");
        for (size_t i = 1; i < rows.size(); ++i) {
            ASSERT_EQ(rows[i].size(), 10u);
            EXPECT_EQ(rows[i][1], "2");
            EXPECT_NE(rows[i][9].find(c.said), std::string::npos) << rows[i][9];
        }
    }
}

// A worker that runs but falls silent in the middle of a page is killed and
// replaced: the next page goes to a new worker.
TEST_F(BatchWorkersTest, SilentWorkerIsReplacedAndAnswersAreShownEscaped) {
    // The first worker takes its page and falls silent; the second answers, with an escape
    // sequence in its message that must not reach a terminal raw.
    const std::string worker = Script("worker",
        "printf 'ready\\n'\n"
        "if mkdir \"$0.first\" 2>/dev/null; then\n"
        "  IFS='\t' read -r kind line rest; printf 'took\\t%s\\n' \"$line\"; exec sleep 600\n"
        "fi\n"
        "while IFS='\t' read -r kind line rest; do\n"
        "  printf 'done\\t%s\\t0\\t404\\thttp://x/%%09y\\t10\\t20\\tsaid%%1B[2J\\n' \"$line\"\n"
        "done\n");
    int code = -1;
    const auto rows = RunWith(worker, 3, 1, code);
    EXPECT_EQ(code, 2);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[1][0], "1");
    EXPECT_EQ(rows[1][1], "2");
    EXPECT_EQ(rows[1][9], "the capture stopped answering for 1 s");
    for (const size_t i : {2, 3}) {
        SCOPED_TRACE(i);
        const std::vector<std::string> expected = {std::to_string(i), "0", scratch_.File("out") + "/" + std::to_string(i) + ".bmp",
                                                   "http://127.0.0.1:9/" + std::to_string(i - 1), "404", "http://x/\\x09y",
                                                   "10", "20"};
        ASSERT_EQ(rows[i].size(), 10u);
        EXPECT_EQ(std::vector<std::string>(rows[i].begin(), rows[i].begin() + 8), expected);
        EXPECT_EQ(rows[i][9], "said\\x1b[2J");
    }
}

// A worker that ends right after its answer (a crash, say) hands on no page: the
// next goes to a new worker.
TEST_F(BatchWorkersTest, WorkerThatEndsAfterItsAnswerLosesNoPage) {
    const std::string worker = Script("once",
        "printf 'ready\\n'\n"
        "IFS='\t' read -r kind line rest\n"
        "printf 'done\\t%s\\t0\\t200\\thttp://x/\\t1\\t1\\t\\n' \"$line\"\n");
    int code = -1;
    const auto rows = RunWith(worker, 4, 1, code);
    EXPECT_EQ(code, 0);
    ASSERT_EQ(rows.size(), 5u);
    for (size_t i = 1; i < rows.size(); ++i) EXPECT_EQ(rows[i][1], "0") << rows[i][9];
}

// A list known to its end gets no more workers than take it in as few turns as
// the jobs would: each worker less is a browser less to start, and no page later.
// Where the end is not known yet, every job gets a worker.
TEST_F(BatchWorkersTest, ListKnownToItsEndStartsOnlyTheWorkersItsTurnsNeed) {
    const std::string worker = Script("counted",
        "echo $$ >>\"$0.started\"\n"
        "printf 'ready\\n'\n"
        "while IFS='\t' read -r kind line rest; do\n"
        "  printf 'done\\t%s\\t0\\t200\\thttp://x/\\t1\\t1\\t\\n' \"$line\"\n"
        "done\n");
    const struct {
        const char* what;
        int pages;
        int jobs;
        bool throughPipe;
        int workers;
        bool lastLineEnded = true;
    } cases[] = {
        {"20 pages, 8 jobs: 3 turns of 7", 20, 8, false, 7},
        {"9 pages, 8 jobs: 2 turns of 5", 9, 8, false, 5},
        {"the last of 9 without its line break", 9, 8, false, 5, false},
        {"as many pages as jobs", 8, 8, false, 8},
        {"fewer pages than jobs", 3, 8, false, 3},
        {"48 pages, 8 jobs: 6 turns of 8", 48, 8, false, 8},
        {"20 pages through a pipe", 20, 8, true, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::remove((worker + ".started").c_str());
        std::string list = List(c.pages);
        if (!c.lastLineEnded)
            list.pop_back();
        int code = -1;
        const auto rows = RunList(worker, list, c.jobs, code, c.throughPipe);
        EXPECT_EQ(code, 0);
        EXPECT_EQ(rows.size(), size_t(c.pages) + 1);
        const std::string started = ReadFile(worker + ".started");
        EXPECT_EQ(std::count(started.begin(), started.end(), '\n'), c.workers) << started;
    }
}

}  // namespace

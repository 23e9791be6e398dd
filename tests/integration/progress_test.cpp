// The progress line of a long command-line capture: on a terminal it says how far
// the capture has come, redrawn in place and cleared at the end; in a pipe it never
// appears, so scripts and logs see what they always saw. (When the line appears,
// and how it is drawn, is tested on the line itself: tests/ui/progress_line_test.cpp.)
#include <gtest/gtest.h>

#include <string>

#include "support/TarveloTest.h"

using namespace tarvelo::test;

namespace {

// A run with standard output and error on a terminal.
RunOptions OnTerminal(RunOptions options) {
    options.terminal = true;
    return options;
}

class ProgressTest : public TarveloTest {};

TEST_F(ProgressTest, ALongCaptureShowsItsProgressOnATerminalAndNeverInAPipe) {
    // A delay of two seconds makes the capture long enough for the line.
    const std::string url = server_.Url("/tall.html");
    const RunResult run = Run({"out.bmp", url, "2"}, OnTerminal(Options()));
    ASSERT_EQ(run.exitCode, 0) << run.Describe();
    // All the program wrote to its terminal.
    const std::string& screen = run.out;
    EXPECT_TRUE(Contains(screen, "\rTarvelo: waiting out the delay: 1 s left\033[K")) << screen;
    EXPECT_TRUE(Contains(screen, "\rTarvelo: drawing band 1 of 2: 16384 of 20000 rows\033[K")) << screen;
    EXPECT_TRUE(Contains(screen, "\rTarvelo: drawing band 2 of 2: 20000 of 20000 rows\033[K")) << screen;
    // Cleared at the end, with nothing after it.
    const std::string cleared = "\r\033[K";
    ASSERT_GE(screen.size(), cleared.size());
    EXPECT_EQ(screen.substr(screen.size() - cleared.size()), cleared) << screen;

    const RunResult piped = Run({"out.bmp", url, "2"});
    EXPECT_EQ(piped.exitCode, 0) << piped.Describe();
    EXPECT_EQ(piped.err, "");
    EXPECT_EQ(piped.out, "");
}

}  // namespace

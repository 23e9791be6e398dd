// The progress line of a long command-line capture: on a terminal it says how far
// the capture has come, redrawn in place and cleared at the end; in a pipe it never
// appears, so scripts and logs see what they always saw.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "support/TarveloTest.h"

using namespace tarvelo::test;
using namespace std::chrono_literals;

namespace {

struct TerminalRun {
    int exitCode = -1;
    std::string screen;  // all the program wrote to its terminal
};

// Runs tarvelo with standard output and error on a pseudo-terminal.
TerminalRun RunOnTerminal(const std::vector<std::string>& args, const std::string& cwd, const std::string& tmpDir) {
    TerminalRun run;
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        unsetenv("QT_QPA_PLATFORM");
        setenv("TMPDIR", tmpDir.c_str(), 1);
        if (chdir(cwd.c_str()) != 0)
            _exit(126);
        std::vector<char*> argv{const_cast<char*>(TARVELO_BINARY)};
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    if (pid < 0)
        return run;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    char buffer[4096];
    for (;;) {
        pollfd fd{master, POLLIN, 0};
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            break;
        }
        if (poll(&fd, 1, 100) <= 0)
            continue;
        const ssize_t n = read(master, buffer, sizeof buffer);
        if (n <= 0)
            break;  // EIO once the program and its children have closed the terminal
        run.screen.append(buffer, size_t(n));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    close(master);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

class ProgressTest : public TarveloTest {};

TEST_F(ProgressTest, ALongCaptureShowsItsProgressOnATerminalAndNeverInAPipe) {
    // A delay of two seconds makes the capture long enough for the line.
    const std::string url = server_.Url("/tall.html");
    const TerminalRun run = RunOnTerminal({"out.bmp", url, "2"}, scratch_.Path(), TmpDir());
    EXPECT_TRUE(NothingLeftBehind(TmpDir()));
    ASSERT_EQ(run.exitCode, 0) << run.screen;
    EXPECT_TRUE(Contains(run.screen, "\rTarvelo: waiting out the delay: 1 s left\033[K")) << run.screen;
    EXPECT_TRUE(Contains(run.screen, "\rTarvelo: drawing band 1 of 2: 16384 of 20000 rows\033[K")) << run.screen;
    EXPECT_TRUE(Contains(run.screen, "\rTarvelo: drawing band 2 of 2: 20000 of 20000 rows\033[K")) << run.screen;
    // Cleared at the end, with nothing after it.
    const std::string cleared = "\r\033[K";
    ASSERT_GE(run.screen.size(), cleared.size());
    EXPECT_EQ(run.screen.substr(run.screen.size() - cleared.size()), cleared) << run.screen;

    const RunResult piped = Run({"out.bmp", url, "2"});
    EXPECT_EQ(piped.exitCode, 0) << piped.Describe();
    EXPECT_EQ(piped.err, "");
    EXPECT_EQ(piped.out, "");
}

TEST_F(ProgressTest, AShortCaptureShowsNoLine) {
    const TerminalRun run = RunOnTerminal({"out.bmp", server_.Url("/small.html"), "0"}, scratch_.Path(), TmpDir());
    EXPECT_TRUE(NothingLeftBehind(TmpDir()));
    EXPECT_EQ(run.exitCode, 0) << run.screen;
    EXPECT_FALSE(Contains(run.screen, "Tarvelo:")) << run.screen;
}

}  // namespace

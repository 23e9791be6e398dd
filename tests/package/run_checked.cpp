// Runs a command for the package test the way the other tests run tarvelo (no
// display, a TMPDIR of its own, a time limit), passes its output on, and exits with
// its code; or with 125, saying what, when it left a process or a file in its TMPDIR.
// Usage: run_checked <working folder> <TMPDIR> <command> [arguments...]
#include <iostream>
#include <string>
#include <vector>

#include "support/Leftovers.h"
#include "support/Process.h"

int main(int argc, char** argv) {
    using namespace tarvelo::test;
    if (argc < 4) {
        std::cerr << "usage: run_checked <working folder> <TMPDIR> <command> [arguments...]\n";
        return 2;
    }
    RunOptions options;
    options.cwd = argv[1];
    options.tmpDir = argv[2];
    const RunResult result = RunProgram(argv[3], std::vector<std::string>(argv + 4, argv + argc), options);
    std::cout << result.out;
    std::cerr << result.err;
    if (const auto left = NothingLeftBehind(options.tmpDir); !left) {
        std::cerr << "run_checked: " << left.message() << "\n";
        return 125;
    }
    if (result.timedOut) return 125;
    return result.signal ? 128 + result.signal : result.exitCode;
}

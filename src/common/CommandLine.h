#pragma once
// The program's parameters, without its own name, and what they ask for. The
// command line is read once, when the process starts; the rest is given this value.
#include <cstdint>
#include <string>
#include <vector>

namespace tarvelo {

// Seconds that a delay may have: the milliseconds must fit the timer.
constexpr int32_t kMaxDelaySeconds = 2147483;

// Throws ERangeError outside 0 to kMaxDelaySeconds; the message quotes typed, the
// delay as the user gave it, since its value may look nothing like it (0x80000000).
void CheckDelay(int32_t seconds, const std::string& typed);

// POSIX: the shell has already split the line; argv[1..], empty ones dropped.
std::vector<std::string> ParametersFromArgv(int argc, const char* const* argv);

struct CommandLine {
    enum class Mode {
        Window,   // no parameter
        Capture,  // <FileName> <URL> <delay time>
        Usage,    // any other count: the usage message
    };
    Mode mode = Mode::Window;
    // A capture's parameters as typed; the delay is converted when the run starts,
    // so that a bad one is reported as the run's error.
    std::string fileName;
    std::string url;
    std::string delay;

    // A command-line run: nobody is there to answer the window.
    bool HasParameters() const { return mode != Mode::Window; }
    // The delay converted and checked; EConvertError or ERangeError quoting it.
    int32_t DelaySeconds() const;
};

CommandLine ParseCommandLine(int argc, const char* const* argv);

}  // namespace tarvelo

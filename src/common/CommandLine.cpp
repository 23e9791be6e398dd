/*
 * Turns argv into a CommandLine by counting the arguments left once empty ones are dropped. The
 * delay stays text there; DelaySeconds converts it and then checks its range, so either step can
 * throw.
 */
#include "common/CommandLine.h"

#include "common/Errors.h"
#include "common/IntText.h"

#include <utility>

namespace tarvelo {

void CheckDelay(int32_t seconds, const std::string& typed) {
    if (seconds < 0 || seconds > kMaxDelaySeconds)
        throw ERangeError("The delay must be between 0 and " + std::to_string(kMaxDelaySeconds) + " seconds; " +
                          typed + " is not");
}

int32_t CommandLine::DelaySeconds() const {
    const int32_t seconds = StrToInt(delay);
    // StrToInt has already thrown for text that is no integer. 0x80000000 gets here as -2147483648
    // and is refused as negative.
    CheckDelay(seconds, delay);
    return seconds;
}

std::vector<std::string> ParametersFromArgv(int argc, const char* const* argv) {
    std::vector<std::string> parameters;
    if (argv == nullptr) return parameters;
    for (int i = 1; i < argc; ++i) {
        if (argv[i] != nullptr && argv[i][0] != '\0') parameters.emplace_back(argv[i]);
    }
    return parameters;
}

CommandLine ParseCommandLine(int argc, const char* const* argv) {
    std::vector<std::string> parameters = ParametersFromArgv(argc, argv);
    CommandLine commandLine;
    // Empty arguments do not count: "" a.bmp URL 5 is still a capture, while a.bmp "" 5 leaves two
    // and gives the usage message.
    if (parameters.size() == 3) {
        commandLine.mode = CommandLine::Mode::Capture;
        commandLine.fileName = std::move(parameters[0]);
        commandLine.url = std::move(parameters[1]);
        commandLine.delay = std::move(parameters[2]);
    } else if (!parameters.empty()) {
        commandLine.mode = CommandLine::Mode::Usage;
    }
    return commandLine;
}

}  // namespace tarvelo

#include "common/CommandLine.h"

#include <utility>

namespace tarvelo {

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

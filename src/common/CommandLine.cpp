#include "common/CommandLine.h"

namespace tarvelo {

std::vector<std::string> ParametersFromArgv(int argc, const char* const* argv) {
    std::vector<std::string> parameters;
    if (argv == nullptr) return parameters;
    for (int i = 1; i < argc; ++i) {
        if (argv[i] != nullptr && argv[i][0] != '\0') parameters.emplace_back(argv[i]);
    }
    return parameters;
}

}  // namespace tarvelo

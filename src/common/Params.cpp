/*
 * Keeps main()'s argv pointer, not a copy, so the array must outlive every call here; until it is
 * set, there are no parameters.
 */
#include "common/Params.h"

#include "common/CommandLine.h"

namespace tarvelo {
namespace {
int g_argc = 0;
const char* const* g_argv = nullptr;
}  // namespace

void SetProcessArguments(int argc, const char* const* argv) {
    g_argc = argc;
    g_argv = argv;
}

int ParamCount() { return int(ParametersFromArgv(g_argc, g_argv).size()); }

std::string ParamStr(int n) {
    const auto parameters = ParametersFromArgv(g_argc, g_argv);
    // n counts non-empty arguments only.
    return n >= 1 && n <= int(parameters.size()) ? parameters[size_t(n - 1)] : std::string();
}

}  // namespace tarvelo

#pragma once
// The program's parameters, without its own name.
#include <string>
#include <vector>

namespace tarvelo {

// POSIX: the shell has already split the line; argv[1..], empty ones dropped.
std::vector<std::string> ParametersFromArgv(int argc, const char* const* argv);

}  // namespace tarvelo

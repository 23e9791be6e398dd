#pragma once
// The process's parameters, worked out from its command line each time they are
// asked for, so the mode is never stored apart from what it comes from.
#include <string>

namespace tarvelo {

// Remembers argc/argv as main() got them.
void SetProcessArguments(int argc, const char* const* argv);
// The number of parameters (the program's own name not counted).
int ParamCount();
// The n-th parameter, from 1; empty when n is larger than the count.
std::string ParamStr(int n);

}  // namespace tarvelo

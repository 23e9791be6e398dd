#pragma once
// The program's parameters, without its own name.
#include <string>
#include <vector>

namespace tarvelo {

// POSIX: the shell has already split the line; argv[1..], empty ones dropped.
std::vector<std::string> ParametersFromArgv(int argc, const char* const* argv);

// For platforms that hand over one command-line string. Tokens are separated
// by codes 1..32; double quotes group (and are dropped, never kept); a leading
// "" of a token is skipped; the first token (the program) is left out, and
// the list ends at the first empty token. An embedded NUL ends the text.
// Bytes >= 0x80 are ordinary, so UTF-8 stays whole.
std::vector<std::string> SplitCommandLine(const std::string& commandLine);

}  // namespace tarvelo

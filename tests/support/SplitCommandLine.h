#pragma once
// How a command line handed over as one string splits into parameters. The
// program never needs it on Linux, where the shell splits the line; it stays with
// its tests and the fuzz target as the rule such a line follows.
#include <string>
#include <vector>

namespace tarvelo::test {

// Tokens are separated by codes 1..32; double quotes group (and are dropped,
// never kept); a leading "" of a token is skipped; the first token (the program)
// is left out, and the list ends at the first empty token. An embedded NUL ends
// the text. Bytes >= 0x80 are ordinary, so UTF-8 stays whole.
std::vector<std::string> SplitCommandLine(const std::string& commandLine);

}  // namespace tarvelo::test

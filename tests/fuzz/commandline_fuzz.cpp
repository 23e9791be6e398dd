// The command-line splitting: never crashes, and what it returns obeys the rule.
#include "support/SplitCommandLine.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    size_t total = 0;
    for (const std::string& parameter : tarvelo::test::SplitCommandLine(text)) {
        // No parameter is empty, and none can hold a quote or a NUL.
        if (parameter.empty() || parameter.find('"') != std::string::npos ||
            parameter.find('\0') != std::string::npos)
            std::abort();
        total += parameter.size();
    }
    if (total > text.size())
        std::abort();
    return 0;
}

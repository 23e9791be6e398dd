#pragma once
// One rule for the settings read once at start from a variable: unset or empty
// takes the default, a value that cannot be used is named with what is accepted,
// and the program that gets the message does not start.
#include <cstdlib>
#include <string>

namespace tarvelo {

// Reads variable with parse (which takes nullptr and "" as the default), hands what
// it gives to set; what is wrong, "VAR is 'value'; it must be <accepts>", or "".
template <typename Parse, typename Set>
std::string ReadSetting(const char* variable, Parse parse, Set set, const std::string& accepts) {
    const char* value = std::getenv(variable);
    const auto parsed = parse(value);
    if (!parsed)
        return std::string(variable) + " is '" + value + "'; it must be " + accepts;
    set(*parsed);
    return {};
}

}  // namespace tarvelo

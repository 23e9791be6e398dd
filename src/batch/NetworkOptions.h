#pragma once
// The batch's options for what the pages' requests carry (--cookies, --header,
// --user-agent): each in place of its variable, as tarvelo reads them, and passed on
// to the workers in those variables.
#include <optional>
#include <string>
#include <vector>

namespace tarvelo::batch {

// Adds a --header; throws EConvertError when it is no header, or one given before.
void AddHeaderOption(std::vector<std::string>& headers, const std::string& line);

// What the options say; each unset or empty: as its variable says.
struct NetworkOptions {
    std::optional<std::string> cookies;
    std::vector<std::string> headers;
    std::optional<std::string> userAgent;
};

// Reads the network settings, the options over their variables, and sets the
// variables the workers read; what is wrong, or "".
std::string TakeNetworkOptions(const NetworkOptions& options);

}  // namespace tarvelo::batch

#pragma once
// Extra request headers, a token's Authorization say: TARVELO_HEADERS, one
// "Name: value" a line (tarvelo-batch: --header, once a header). Read once when the
// process starts; they go only with the requests to the page address's own origin.
#include <string>
#include <string_view>
#include <vector>

namespace tarvelo {

struct RequestHeader {
    std::string name;
    std::string value;
};

constexpr const char* kHeadersVariable = "TARVELO_HEADERS";

// Why a "Name: value" would break the request or is none (a name that is no token,
// one the browser sets itself such as Host, a line break or other control character
// in the value); "" when it is one. The value never shows in it.
std::string HeaderError(std::string_view line);
// The header of a line HeaderError finds nothing wrong with, its value trimmed.
RequestHeader ParseHeader(std::string_view line);

// Sets the headers, a line each, blank lines skipped, for the rest of the run; what
// is wrong, naming the setting and the line, or "".
std::string SetRequestHeaders(const std::string& setting, std::string_view lines);

// SetRequestHeaders from TARVELO_HEADERS; unset or empty, none.
std::string ReadRequestHeaders();

const std::vector<RequestHeader>& RequestHeaders();

}  // namespace tarvelo

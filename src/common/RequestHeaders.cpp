#include "common/RequestHeaders.h"

#include "common/Printable.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace tarvelo {
namespace {

std::vector<RequestHeader> g_headers;

// RFC 9110's token characters.
bool IsTokenChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

std::string_view Trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

bool SameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Headers that say how the request is framed or carried: the browser sets them for
// each request and connection, and another value would break it.
constexpr const char* kBrowsers[] = {"Host", "Content-Length", "Transfer-Encoding", "Connection", "Keep-Alive",
                                     "Upgrade", "TE", "Trailer", "Expect", "Proxy-Connection"};

}  // namespace

std::string HeaderError(std::string_view line) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos)
        return "it is no 'Name: value'";
    const std::string_view name = line.substr(0, colon);
    if (name.empty())
        return "it has no name before its ':'";
    if (!std::all_of(name.begin(), name.end(), IsTokenChar))
        return "its name '" + Printable(name) + "' is no header name (letters, digits and !#$%&'*+-.^_`|~ only)";
    for (const char* own : kBrowsers)
        if (SameName(name, own))
            return "the browser sets " + std::string(own) + " itself, and another would break the request";
    for (const char c : line.substr(colon + 1)) {
        if (c == '\n' || c == '\r')
            return "the value of " + std::string(name) + " holds a line break";
        if (c != '\t' && IsControl(static_cast<unsigned char>(c)))
            return "the value of " + std::string(name) + " holds the control character " +
                   ControlName(static_cast<unsigned char>(c));
        if (static_cast<unsigned char>(c) >= 0x80)
            return "the value of " + std::string(name) + " holds a character that is not ASCII";
    }
    return {};
}

RequestHeader ParseHeader(std::string_view line) {
    const size_t colon = line.find(':');
    return {std::string(line.substr(0, colon)), std::string(Trimmed(line.substr(colon + 1)))};
}

std::string SetRequestHeaders(const std::string& setting, std::string_view lines) {
    std::vector<RequestHeader> headers;
    int number = 0;
    while (!lines.empty()) {
        const size_t end = lines.find('\n');
        const std::string_view line = lines.substr(0, end);
        lines.remove_prefix(end == std::string_view::npos ? lines.size() : end + 1);
        ++number;
        if (Trimmed(line).empty())
            continue;
        if (const std::string why = HeaderError(line); !why.empty())
            return setting + " line " + std::to_string(number) + ": " + why;
        RequestHeader header = ParseHeader(line);
        if (std::any_of(headers.begin(), headers.end(),
                        [&](const RequestHeader& other) { return SameName(other.name, header.name); }))
            return setting + " line " + std::to_string(number) + ": " + header.name + " is given twice";
        headers.push_back(std::move(header));
    }
    g_headers = std::move(headers);
    return {};
}

std::string ReadRequestHeaders() {
    const char* lines = std::getenv(kHeadersVariable);
    return SetRequestHeaders(kHeadersVariable, lines ? lines : "");
}

const std::vector<RequestHeader>& RequestHeaders() { return g_headers; }

}  // namespace tarvelo

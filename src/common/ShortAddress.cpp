#include "common/ShortAddress.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <strings.h>

namespace tarvelo {
namespace {

// The schemes whose addresses have a host even without "//", as the browser reads them.
bool IsSpecial(std::string_view scheme) {
    for (const char* special : {"http", "https", "ws", "wss", "ftp"})
        if (scheme.size() == std::strlen(special) && strncasecmp(scheme.data(), special, scheme.size()) == 0)
            return true;
    return false;
}

}  // namespace

std::string HidePassword(std::string_view address) {
    // The browser skips leading blanks and control characters, so the scheme may
    // come after them.
    size_t at = 0;
    while (at < address.size() && static_cast<unsigned char>(address[at]) <= ' ')
        ++at;
    const size_t schemeStart = at;
    while (at < address.size() && (std::isalnum(static_cast<unsigned char>(address[at])) ||
                                   address[at] == '+' || address[at] == '-' || address[at] == '.'))
        ++at;
    if (at == schemeStart || at >= address.size() || address[at] != ':' ||
        !std::isalpha(static_cast<unsigned char>(address[schemeStart])))
        return std::string(address);
    const std::string_view scheme = address.substr(schemeStart, at - schemeStart);
    const size_t slashes = ++at;
    while (at < address.size() && (address[at] == '/' || address[at] == '\\'))
        ++at;
    if (!IsSpecial(scheme) && (at - slashes < 2 || address.substr(slashes, 2) != "//"))
        return std::string(address);
    // The user part ends at the authority's last '@'; its password after its first ':'.
    const size_t end = std::min(address.find_first_of("/\\?#", at), address.size());
    const std::string_view authority = address.substr(at, end - at);
    const size_t atSign = authority.rfind('@');
    if (atSign == std::string_view::npos)
        return std::string(address);
    const size_t colon = authority.substr(0, atSign).find(':');
    if (colon == std::string_view::npos)
        return std::string(address);
    return std::string(address.substr(0, at + colon + 1)) + "***" + std::string(address.substr(at + atSign));
}

std::string ShortAddress(std::string_view original) {
    const std::string hidden = HidePassword(original);
    const std::string_view address = hidden;
    constexpr std::string_view kEllipsis = "...";
    size_t characters = 0;
    size_t cut = 0;
    for (size_t at = 0; at < address.size(); ++at) {
        // A character starts at every byte that does not continue one.
        if ((static_cast<unsigned char>(address[at]) & 0xC0) == 0x80)
            continue;
        if (characters == kAddressInMessage - kEllipsis.size())
            cut = at;
        if (++characters > kAddressInMessage)
            return std::string(address.substr(0, cut)) + std::string(kEllipsis);
    }
    return hidden;
}

}  // namespace tarvelo

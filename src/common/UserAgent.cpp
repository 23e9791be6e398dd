#include "common/UserAgent.h"

#include "common/Printable.h"

#include <cstdlib>

namespace tarvelo {
namespace {
std::string g_userAgent;
}

std::string SetUserAgent(const std::string& setting, const std::string& value) {
    // It goes into every request's head as it is.
    for (const char c : value) {
        if (IsControl(static_cast<unsigned char>(c)))
            return setting + " holds the control character " + ControlName(static_cast<unsigned char>(c)) +
                   "; a user agent is one line of ASCII text";
        if (static_cast<unsigned char>(c) >= 0x80)
            return setting + " holds a character that is not ASCII; a user agent is one line of ASCII text";
    }
    g_userAgent = value;
    return {};
}

std::string ReadUserAgent() {
    const char* value = std::getenv(kUserAgentVariable);
    return SetUserAgent(kUserAgentVariable, value ? value : "");
}

const std::string& UserAgent() { return g_userAgent; }

}  // namespace tarvelo

/*
 * Checks the batch's cookie, header, user-agent and proxy settings in its own process and leaves
 * the first three in the environment for the workers. AddHeaderOption gathers the --header lines
 * one at a time; TakeNetworkOptions then goes through cookies, headers, user agent and proxies in
 * turn and returns at the first complaint, so variables set before that point stay set.
 */
#include "batch/NetworkOptions.h"

#include "common/CookieFile.h"
#include "common/Errors.h"
#include "common/Printable.h"
#include "common/ProxySettings.h"
#include "common/RequestHeaders.h"
#include "common/UserAgent.h"

#include <cstdlib>
#include <strings.h>
#include <sys/stat.h>

namespace tarvelo::batch {

void AddHeaderOption(std::vector<std::string>& headers, const std::string& line) {
    if (const std::string why = HeaderError(line); !why.empty())
        throw EConvertError("option --header: " + why);
    // Names are compared without regard to case: after 'Accept: a', the line 'accept: b' throws.
    const std::string name = ParseHeader(line).name;
    for (const std::string& given : headers)
        if (strcasecmp(ParseHeader(given).name.c_str(), name.c_str()) == 0)
            throw EConvertError("option --header: " + name + " is given twice");
    headers.push_back(line);
}

std::string TakeNetworkOptions(const NetworkOptions& options) {
    const std::string setting = options.cookies ? "--cookies" : kCookiesVariable;
    const char* variable = std::getenv(kCookiesVariable);
    // An option given as empty still wins over the variable. The value is copied into a string
    // because the setenv below may invalidate getenv's pointer.
    const std::string file = options.cookies ? *options.cookies : variable ? variable : "";
    // Each worker reads the file again: a pipe would be empty for all but the first.
    struct stat info {};
    if (!file.empty() && stat(file.c_str(), &info) == 0 && !S_ISREG(info.st_mode))
        return setting + " names '" + Printable(file) + "', which is no regular file (each capture's process reads it)";
    if (std::string wrong = file.empty() ? std::string() : LoadCookies(setting, file); !wrong.empty())
        return wrong;
    setenv(kCookiesVariable, file.c_str(), 1);
    if (!options.headers.empty()) {
        std::string lines;
        for (const std::string& header : options.headers)
            lines += header + "\n";
        // One header a line, in place of whatever the variable held, and set before
        // ReadRequestHeaders runs.
        setenv(kHeadersVariable, lines.c_str(), 1);
    }
    if (std::string wrong = ReadRequestHeaders(); !wrong.empty())
        return wrong;
    if (options.userAgent) {
        if (std::string wrong = SetUserAgent("--user-agent", *options.userAgent); !wrong.empty())
            return wrong;
        setenv(kUserAgentVariable, options.userAgent->c_str(), 1);
    }
    if (std::string wrong = ReadUserAgent(); !wrong.empty())
        return wrong;
    return ReadProxies();
}

}  // namespace tarvelo::batch

/*
 * Runs the four readers in order and stops at the first complaint, so the ones after it are not
 * run.
 */
#include "common/NetworkSettings.h"

#include "common/CookieFile.h"
#include "common/ProxySettings.h"
#include "common/RequestHeaders.h"
#include "common/UserAgent.h"

namespace tarvelo {

std::string ReadNetworkSettings() {
    for (const auto read : {ReadCookies, ReadRequestHeaders, ReadUserAgent, ReadProxies})
        if (std::string wrong = read(); !wrong.empty())
            return wrong;
    return {};
}

}  // namespace tarvelo

#include "browser/NetworkSwitches.h"

#include "common/ProxySettings.h"
#include "common/RequestHeaders.h"
#include "common/UserAgent.h"

#include <algorithm>

namespace tarvelo::browser {
namespace {

// A no_proxy entry as the browser's bypass rules say it: the host and the hosts
// below it, as curl reads it; an address or a block of them as it is.
void AddDirect(const std::string& entry, std::string& rules) {
    const bool address = entry.find_first_not_of("0123456789./") == std::string::npos ||
                         entry.find(':') != std::string::npos;
    // A bare IPv6 address is bracketed, as the browser writes it.
    if (address && entry.find(':') != std::string::npos && !entry.starts_with('[') &&
        entry.find('/') == std::string::npos)
        rules += ";[" + entry + "]";
    else
        rules += ";" + entry;
    if (!address)
        rules += ";*." + entry;
}

}  // namespace

std::vector<std::string> NetworkSwitches() {
    std::vector<std::string> switches;
    if (!UserAgent().empty())
        switches.push_back("--user-agent=" + UserAgent());
    const ProxySettings& proxies = Proxies();
    if (proxies.http.empty() && proxies.https.empty())
        return switches;  // the browser's own, as the desktop may say
    if (proxies.allDirect) {
        switches.push_back("--no-proxy-server");
    } else {
        std::string servers;
        if (!proxies.http.empty())
            servers = "http=" + proxies.http;
        if (!proxies.https.empty())
            servers += (servers.empty() ? "https=" : ";https=") + proxies.https;
        switches.push_back("--proxy-server=" + servers);
        // As curl, this machine's own addresses go through the proxy too, unless
        // no_proxy names them: the browser would keep them from it.
        std::string rules = "<-loopback>";
        for (const std::string& entry : proxies.direct)
            AddDirect(entry, rules);
        switches.push_back("--proxy-bypass-list=" + rules);
    }
    return switches;
}

std::vector<std::string> WithoutSecrets(std::vector<std::string> environment) {
    const std::string headers = std::string(kHeadersVariable) + "=";
    std::erase_if(environment, [&](const std::string& entry) { return entry.starts_with(headers); });
    return environment;
}

}  // namespace tarvelo::browser

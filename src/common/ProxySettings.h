#pragma once
// The proxies of the standard variables, read as curl reads them: http_proxy (lower
// case only) for http: addresses, https_proxy for https: ones, all_proxy for either
// where its own is not set, no_proxy for the hosts reached directly; each but
// http_proxy also in upper case. The browser is given them explicitly: what it
// would read itself depends on the desktop it runs on. Read once at start.
#include <string>
#include <vector>

namespace tarvelo {

struct ProxySettings {
    std::string http;   // the proxy of http: addresses, as scheme://host:port; empty: none
    std::string https;  // the proxy of https: addresses
    // no_proxy's entries, leading dots taken off: a host, with the hosts below it,
    // an address, or a block of addresses (10.0.0.0/8).
    std::vector<std::string> direct;
    bool allDirect = false;  // no_proxy=*: no proxy for anything
};

// Reads the variables for the rest of the run; what is wrong with one, naming it
// (its password hidden), or "".
std::string ReadProxies();

const ProxySettings& Proxies();

}  // namespace tarvelo

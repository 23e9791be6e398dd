#include "common/ProxySettings.h"

#include "common/Printable.h"
#include "common/ShortAddress.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <utility>

namespace tarvelo {
namespace {

ProxySettings g_proxies;

// The first of the variables that is set and not empty: its name and value.
std::optional<std::pair<std::string, std::string>> Variable(std::initializer_list<const char*> names) {
    for (const char* name : names)
        if (const char* value = std::getenv(name); value && *value)
            return std::pair<std::string, std::string>(name, value);
    return std::nullopt;
}

std::string Lower(std::string text) {
    for (char& c : text)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The proxy as the browser takes it, scheme://host:port, from curl's
// [scheme://]host[:port][/]; what is wrong with it in error.
std::string ProxyAddress(const std::string& variable, const std::string& value, std::string& error) {
    const std::string shown = variable + " is '" + Printable(HidePassword(value)) + "'";
    std::string scheme = "http";
    std::string rest = value;
    if (const size_t separator = value.find("://"); separator != std::string::npos) {
        scheme = Lower(value.substr(0, separator));
        rest = value.substr(separator + 3);
    }
    // The browser's own names; socks5 resolves host names at the proxy, as socks5h.
    const std::pair<const char*, const char*> kSchemes[] = {
        {"http", "http"}, {"https", "https"}, {"socks4", "socks4"}, {"socks4a", "socks4"},
        {"socks5", "socks5"}, {"socks5h", "socks5"}};
    std::string browserScheme;
    for (const auto& [curls, browsers] : kSchemes)
        if (scheme == curls)
            browserScheme = browsers;
    if (browserScheme.empty()) {
        error = shown + "; a proxy is [SCHEME://]HOST[:PORT], the scheme http, https, socks4, socks4a, socks5 or "
                        "socks5h";
        return {};
    }
    const std::string authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.find('@') != std::string::npos) {
        error = shown + ": it holds a user name and password, which the browser cannot give a proxy here; use a "
                        "proxy that asks for none";
        return {};
    }
    std::string host = authority, port;
    if (authority.starts_with('[')) {
        const size_t close = authority.find(']');
        host = authority.substr(0, close == std::string::npos ? close : close + 1);
        if (close != std::string::npos && close + 1 < authority.size()) {
            if (authority[close + 1] != ':')
                host = authority;
            port = authority.substr(close + 2);
        }
    } else if (const size_t colon = authority.rfind(':'); colon != std::string::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    constexpr const char* kHostCharacters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-_";
    const bool hostFine = host.starts_with('[') ? host.size() > 2 && host.ends_with(']')
                                                : !host.empty() && host.find_first_not_of(kHostCharacters) == std::string::npos;
    const int number = port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos
                           ? std::atoi(port.c_str()) : 0;
    if (!hostFine || (!port.empty() && (number < 1 || number > 65535))) {
        error = shown + "; a proxy is [SCHEME://]HOST[:PORT], the port 1 to 65535";
        return {};
    }
    // curl's own choice where the port is left out.
    return browserScheme + "://" + host + ":" +
           std::to_string(!port.empty() ? number : browserScheme == "https" ? 443 : 1080);
}

}  // namespace

std::string ReadProxies() {
    ProxySettings proxies;
    std::string error;
    // http_proxy only in lower case: a CGI program gets HTTP_PROXY from a request's
    // "Proxy:" header. all_proxy where a scheme has no variable of its own.
    if (const auto http = Variable({"http_proxy", "all_proxy", "ALL_PROXY"}))
        proxies.http = ProxyAddress(http->first, http->second, error);
    if (const auto https = Variable({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}); https && error.empty())
        proxies.https = ProxyAddress(https->first, https->second, error);
    if (!error.empty())
        return error;
    if (const auto direct = Variable({"no_proxy", "NO_PROXY"})) {
        const std::string& list = direct->second;
        for (size_t start = 0; start < list.size();) {
            const size_t end = std::min(list.find_first_of(", \t;", start), list.size());
            std::string entry = list.substr(start, end - start);
            start = end + 1;
            while (entry.starts_with('.'))
                entry.erase(0, 1);
            if (entry == "*")
                proxies.allDirect = true;
            else if (!entry.empty())
                proxies.direct.push_back(std::move(entry));
        }
    }
    g_proxies = std::move(proxies);
    return {};
}

const ProxySettings& Proxies() { return g_proxies; }

}  // namespace tarvelo

#pragma once
// What the browser's requests carry and where they go: the cookies
// (TARVELO_COOKIES), the extra headers (TARVELO_HEADERS), the user agent
// (TARVELO_USER_AGENT) and the proxies (http_proxy and the others).
#include <string>

namespace tarvelo {

// Reads them all, once, when the process starts; what is wrong with the first that
// is wrong, or "" (a program that gets a message does not start).
std::string ReadNetworkSettings();

}  // namespace tarvelo

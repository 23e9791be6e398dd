#pragma once
// Every setting the environment gives, in one list for both programs and the
// batch's workers: the start viewport, the format and a JPEG's quality, the scale,
// the colour scheme, what the browser's requests carry and where they go (the
// cookies, the extra headers, the user agent, the proxies), and the page's scripts.
#include <string>

namespace tarvelo {

// Reads them all, once, when the process starts; what is wrong with the first that
// is wrong, or "" (a program that gets a message does not start).
std::string ReadStartSettings();

}  // namespace tarvelo

#pragma once
// The cookies a capture starts with: a cookie file in the Netscape format that curl
// (-c), wget (--save-cookies) and browser extensions write, named by TARVELO_COOKIES
// (tarvelo-batch: --cookies). Read once when the process starts; each page's browser
// context is given all of them, and the browser sends each only where its domain,
// path and secure flag say.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarvelo {

struct Cookie {
    int line = 0;                    // its line in the file, for messages
    std::string domain;              // without the leading dot
    bool includeSubdomains = false;  // else only the domain's own host
    std::string path;
    bool secure = false;             // sent over https only
    bool httpOnly = false;           // a "#HttpOnly_" line
    int64_t expires = 0;             // seconds since 1970; 0 for a session cookie
    std::string name;
    std::string value;
};

constexpr const char* kCookiesVariable = "TARVELO_COOKIES";
// A browser's cookies take a MiB or two; a file past this is no cookie file.
constexpr size_t kMaxCookieFile = size_t(64) << 20;

// The cookies of a file's text, those expired at now left out. Lines are seven
// fields apart by tabs (six: an empty value; an empty expiry: a session cookie);
// blank lines and comments are skipped. Fills error with "line N: why" when a line
// is none; the value never shows in it.
std::vector<Cookie> ParseCookies(std::string_view text, int64_t now, std::string& error);

// Reads the file's cookies for the rest of the run; what is wrong, naming the
// setting (the variable or the option), the file and the line, or "".
std::string LoadCookies(const std::string& setting, const std::string& file);

// LoadCookies from the file TARVELO_COOKIES names; unset or empty, no cookies.
std::string ReadCookies();

const std::vector<Cookie>& Cookies();

// Where a cookie comes from, for a message: "line 3 of 'cookies.txt' (TARVELO_COOKIES)".
std::string CookieOrigin(const Cookie& cookie);

}  // namespace tarvelo

/*
 * Turns the text of a cookie file into a list of cookies and keeps it for the process, along with
 * the setting and file it came from. ReadCookies takes the path from the environment and gives it
 * to LoadCookies, which reads the whole file and passes the text to ParseCookies; ParseLine then
 * judges one line at a time. Errors travel up as text, empty for success, and the callers put the
 * line number and the file in front. The three globals change together, only once a whole file has
 * parsed, so a failed load leaves the earlier cookies in place.
 */
#include "common/CookieFile.h"

#include "common/Printable.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

namespace tarvelo {
namespace {

std::vector<Cookie> g_cookies;
std::string g_setting;
std::string g_file;

constexpr std::string_view kHttpOnly = "#HttpOnly_";

// Splits at every tab and keeps empty fields: "a\t\tb" gives three, a trailing tab adds an empty
// last one, and an empty line still gives one. The views point into the line's text and must not
// outlive it.
std::vector<std::string_view> Fields(std::string_view line) {
    std::vector<std::string_view> fields;
    for (size_t start = 0;;) {
        const size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string_view::npos ? tab : tab - start));
        if (tab == std::string_view::npos)
            return fields;
        start = tab + 1;
    }
}

// The result says whether the field is a flag at all, out says which. For FALSE the assignment
// yields false, and the ! turns that into success.
bool Flag(std::string_view field, bool& out) {
    // A view has no closing NUL, so the size is tested before strncasecmp reads the bytes.
    if (field.size() == 4 && strncasecmp(field.data(), "TRUE", 4) == 0)
        return out = true;
    if (field.size() == 5 && strncasecmp(field.data(), "FALSE", 5) == 0)
        return !(out = false);
    return false;
}

bool Seconds(std::string_view field, int64_t& out) {
    out = 0;
    // Eighteen digits stay below 10^18, which int64_t holds, so the sum below cannot overflow. An
    // empty field passes with 0.
    if (field.size() > 18)
        return false;
    for (const char c : field) {
        if (c < '0' || c > '9')
            return false;
        out = out * 10 + (c - '0');
    }
    return true;
}

// Why the text may not be in a cookie's name or value (its bytes go into the Cookie
// header as they are); "" when it may.
std::string Unsendable(std::string_view text, const char* what, const char* refused) {
    for (const char c : text) {
        if (IsControl(static_cast<unsigned char>(c)))
            return std::string("its ") + what + " holds the control character " +
                   ControlName(static_cast<unsigned char>(c));
        // With an empty refused list, as for domain and path, strchr can match nothing but a NUL
        // byte.
        if (std::strchr(refused, c))
            return std::string("its ") + what + " holds a '" + c + "'";
    }
    return {};
}

// Why the line is no cookie; "" when it is one.
std::string ParseLine(std::string_view line, Cookie& cookie) {
    // The prefix goes before the split, or it would become part of the domain field.
    if (line.starts_with(kHttpOnly)) {
        cookie.httpOnly = true;
        line.remove_prefix(kHttpOnly.size());
    }
    const std::vector<std::string_view> fields = Fields(line);
    if (fields.size() != 7 && fields.size() != 6)
        return "it has " + std::to_string(fields.size()) + (fields.size() == 1 ? " field" : " fields") +
               ", not the 7 of a cookie (domain, subdomains, path, secure, expiry, name, value, apart by "
               "tabs)";
    std::string_view domain = fields[0];
    // ".example.com" is kept as "example.com"; messages show the field as it was written.
    while (domain.starts_with('.'))
        domain.remove_prefix(1);
    if (domain.empty())
        return "its domain is empty";
    if (domain.find_first_of(" /\\?#@;,") != std::string_view::npos || !Unsendable(domain, "domain", "").empty())
        return "its domain '" + Printable(fields[0]) + "' is no host name";
    cookie.domain = std::string(domain);
    if (!Flag(fields[1], cookie.includeSubdomains))
        return "its second field, whether subdomains get it, is '" + Printable(fields[1]) + "', not TRUE or FALSE";
    if (!fields[2].starts_with('/') || !Unsendable(fields[2], "path", "").empty())
        return "its path '" + Printable(fields[2]) + "' does not start with '/'";
    cookie.path = std::string(fields[2]);
    if (!Flag(fields[3], cookie.secure))
        return "its fourth field, whether it goes over https only, is '" + Printable(fields[3]) +
               "', not TRUE or FALSE";
    if (!Seconds(fields[4], cookie.expires))
        return "its expiry '" + Printable(fields[4]) + "' is no whole number of seconds since 1970";
    cookie.name = std::string(fields[5]);
    cookie.value = fields.size() == 7 ? std::string(fields[6]) : std::string();
    // A cookie may lack its name or its value, but not both.
    if (cookie.name.empty() && cookie.value.empty())
        return "it has neither a name nor a value";
    // A name may not hold "=", since the first one ends the name in the header; a value such as
    // "a=b" may.
    if (std::string why = Unsendable(cookie.name, "name", ";="); !why.empty())
        return why;
    return Unsendable(cookie.value, "value", ";");
}

}  // namespace

// One bad line discards the whole list. An empty result can also mean that no cookie was left, so
// callers must look at error.
std::vector<Cookie> ParseCookies(std::string_view text, int64_t now, std::string& error) {
    std::vector<Cookie> cookies;
    error.clear();
    int number = 0;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // Takes the newline along with the line, so the text shrinks on every pass and the loop
        // ends even without a final newline.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        // Skipped lines count too, so that the number matches the one an editor shows.
        ++number;
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        // As curl reads its files: blanks before a line count for nothing.
        while (!line.empty() && (line[0] == ' ' || line[0] == '\t'))
            line.remove_prefix(1);
        if (line.empty() || (line[0] == '#' && !line.starts_with(kHttpOnly)))
            continue;
        Cookie cookie;
        cookie.line = number;
        if (const std::string why = ParseLine(line, cookie); !why.empty()) {
            error = "line " + std::to_string(number) + ": " + why;
            return {};
        }
        // Expired cookies are dropped only after their line has passed every check. With now at
        // 1000, an expiry of 1000 is dropped and 1001 is kept.
        if (cookie.expires == 0 || cookie.expires > now)
            cookies.push_back(std::move(cookie));
    }
    return cookies;
}

std::string LoadCookies(const std::string& setting, const std::string& file) {
    const std::string named = setting + " names '" + Printable(file) + "'";
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return named + ", which cannot be read: " + std::strerror(errno);
    std::string text;
    char chunk[65536];
    ssize_t n;
    // A read cut short by a signal gives -1 with EINTR; the loop goes on, and max() makes that
    // pass append nothing.
    while ((n = ::read(fd, chunk, sizeof chunk)) > 0 || (n < 0 && errno == EINTR)) {
        text.append(chunk, size_t(std::max<ssize_t>(n, 0)));
        // Stops at most one chunk past the limit, so an endless input such as a device cannot fill
        // the memory.
        if (text.size() > kMaxCookieFile)
            break;
    }
    // Saved before close(), which may change errno.
    const int readError = n < 0 ? errno : 0;
    ::close(fd);
    if (readError)
        return named + ", which cannot be read: " + std::strerror(readError);
    if (text.size() > kMaxCookieFile)
        return named + ", which is larger than the " + std::to_string(kMaxCookieFile >> 20) +
               " MiB of any cookie file";
    std::string error;
    std::vector<Cookie> cookies = ParseCookies(text, std::time(nullptr), error);
    if (!error.empty())
        return named + ", which is no cookie file (Netscape format) at " + error;
    g_cookies = std::move(cookies);
    g_setting = setting;
    g_file = file;
    return {};
}

std::string ReadCookies() {
    const char* file = std::getenv(kCookiesVariable);
    if (!file || !*file)
        return {};
    return LoadCookies(kCookiesVariable, file);
}

const std::vector<Cookie>& Cookies() { return g_cookies; }

std::string CookieOrigin(const Cookie& cookie) {
    return "line " + std::to_string(cookie.line) + " of '" + Printable(g_file) + "' (" + g_setting + ")";
}

}  // namespace tarvelo

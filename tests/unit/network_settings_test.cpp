// What the pages' requests carry and where they go, as the settings give it: the
// cookie file, the extra headers, the user agent and the proxies, read without a
// browser; and the switches the browser gets for them.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "browser/NetworkSwitches.h"
#include "common/CookieFile.h"
#include "common/ProxySettings.h"
#include "common/RequestHeaders.h"
#include "common/UserAgent.h"
#include "support/ScopedEnv.h"

using namespace tarvelo;
using tarvelo::test::ScopedEnv;

namespace {

// The file as curl, wget and the browsers' extensions write it, and as people edit it.
TEST(CookieFileTest, ReadsTheNetscapeFormatAsCurlWritesIt) {
    const std::string text =
        "# Netscape HTTP Cookie File\n"
        "\n"
        ".site.test\tTRUE\t/\tFALSE\t0\twide\tw1\n"
        "site.test\tFALSE\t/p\tTRUE\t2000\thost\th1\r\n"
        "#HttpOnly_site.test\tfalse\t/\tfalse\t\tonly\tv\n"
        "  other.test\tTRUE\t/\tFALSE\t0\tnovalue\n"
        "site.test\tTRUE\t/\tFALSE\t999\told\tgone\n"
        "# site.test\tTRUE\t/\tFALSE\t0\tcommented\tout\n"
        "site.test\tTRUE\t/\tFALSE\t0\t\tvalueonly";
    std::string error;
    const std::vector<Cookie> cookies = ParseCookies(text, 1000, error);
    EXPECT_EQ(error, "");
    const struct {
        int line;
        const char* domain;
        bool subdomains;
        const char* path;
        bool secure, httpOnly;
        int64_t expires;
        const char* name;
        const char* value;
    } expected[] = {
        {3, "site.test", true, "/", false, false, 0, "wide", "w1"},
        {4, "site.test", false, "/p", true, false, 2000, "host", "h1"},
        {5, "site.test", false, "/", false, true, 0, "only", "v"},
        {6, "other.test", true, "/", false, false, 0, "novalue", ""},
        // line 7 expired before now
        {9, "site.test", true, "/", false, false, 0, "", "valueonly"},
    };
    ASSERT_EQ(cookies.size(), std::size(expected));
    for (size_t i = 0; i < cookies.size(); ++i) {
        SCOPED_TRACE(expected[i].line);
        const Cookie& c = cookies[i];
        EXPECT_EQ(c.line, expected[i].line);
        EXPECT_EQ(c.domain, expected[i].domain);
        EXPECT_EQ(c.includeSubdomains, expected[i].subdomains);
        EXPECT_EQ(c.path, expected[i].path);
        EXPECT_EQ(c.secure, expected[i].secure);
        EXPECT_EQ(c.httpOnly, expected[i].httpOnly);
        EXPECT_EQ(c.expires, expected[i].expires);
        EXPECT_EQ(c.name, expected[i].name);
        EXPECT_EQ(c.value, expected[i].value);
    }
}

// A line that is no cookie is named by its number and its fault, never by its value.
TEST(CookieFileTest, RefusesALineThatIsNoCookieWithoutShowingItsValue) {
    const struct {
        std::string line;
        std::string error;
    } cases[] = {
        {"site.test\tTRUE\t/\tFALSE\tSECRET", "line 2: it has 5 fields, not the 7 of a cookie (domain, subdomains, "
                                              "path, secure, expiry, name, value, apart by tabs)"},
        {"Set-Cookie: n=SECRET", "line 2: it has 1 field, not the 7 of a cookie (domain, subdomains, path, secure, "
                                 "expiry, name, value, apart by tabs)"},
        {"site.test\tTRUE\t/\tFALSE\t0\tn\tSECRET\textra", "line 2: it has 8 fields, not the 7 of a cookie (domain, "
                                                          "subdomains, path, secure, expiry, name, value, apart by tabs)"},
        {".\tTRUE\t/\tFALSE\t0\tn\tSECRET", "line 2: its domain is empty"},
        {"site test\tTRUE\t/\tFALSE\t0\tn\tSECRET", "line 2: its domain 'site test' is no host name"},
        {"site.test\tyes\t/\tFALSE\t0\tn\tSECRET",
         "line 2: its second field, whether subdomains get it, is 'yes', not TRUE or FALSE"},
        {"site.test\tTRUE\tp\tFALSE\t0\tn\tSECRET", "line 2: its path 'p' does not start with '/'"},
        {"site.test\tTRUE\t/\t1\t0\tn\tSECRET",
         "line 2: its fourth field, whether it goes over https only, is '1', not TRUE or FALSE"},
        {"site.test\tTRUE\t/\tFALSE\tsoon\tn\tSECRET",
         "line 2: its expiry 'soon' is no whole number of seconds since 1970"},
        {"site.test\tTRUE\t/\tFALSE\t-5\tn\tSECRET",
         "line 2: its expiry '-5' is no whole number of seconds since 1970"},
        {"site.test\tTRUE\t/\tFALSE\t0\t\t", "line 2: it has neither a name nor a value"},
        {"site.test\tTRUE\t/\tFALSE\t0\ta;b\tSECRET", "line 2: its name holds a ';'"},
        {"site.test\tTRUE\t/\tFALSE\t0\ta=b\tSECRET", "line 2: its name holds a '='"},
        {"site.test\tTRUE\t/\tFALSE\t0\tn\tSECRET;x", "line 2: its value holds a ';'"},
        {"site.test\tTRUE\t/\tFALSE\t0\tn\tSECRET\x1b", "line 2: its value holds the control character \\x1b (ESC)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        std::string error;
        const std::vector<Cookie> cookies = ParseCookies("# comment\n" + c.line + "\nsite.test\tTRUE\t/\tFALSE\t0\tn\tv\n",
                                                         1000, error);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(error.find("SECRET"), std::string::npos);
        EXPECT_EQ(cookies.size(), c.error.empty() ? 2u : 0u);
    }
}

TEST(RequestHeadersTest, TakesHeadersThatLeaveTheRequestWhole) {
    const struct {
        std::string line;
        std::string error;     // "": taken
        RequestHeader header{};
    } cases[] = {
        {"Authorization: Bearer t0k3n", "", {"Authorization", "Bearer t0k3n"}},
        {"X-Token:t0k3n", "", {"X-Token", "t0k3n"}},
        {"x-spaced: \t a  b \t", "", {"x-spaced", "a  b"}},
        {"X-Empty:", "", {"X-Empty", ""}},
        {"Cookie: a=b", "", {"Cookie", "a=b"}},
        {"Host: evil.test", "the browser sets Host itself, and another would break the request"},
        {"content-length: 5", "the browser sets Content-Length itself, and another would break the request"},
        {"Transfer-Encoding: chunked", "the browser sets Transfer-Encoding itself, and another would break the request"},
        {"X Token: SECRET", "its name 'X Token' is no header name (letters, digits and !#$%&'*+-.^_`|~ only)"},
        {"X(Token): SECRET", "its name 'X(Token)' is no header name (letters, digits and !#$%&'*+-.^_`|~ only)"},
        {": SECRET", "it has no name before its ':'"},
        {"SECRET", "it is no 'Name: value'"},
        {"X-Token: SEC\rRET", "the value of X-Token holds a line break"},
        {"X-Token: SEC\nRET", "the value of X-Token holds a line break"},
        {"X-Token: SECRET\x7f", "the value of X-Token holds the control character \\x7f (DEL)"},
        {"X-Token: SECRETü", "the value of X-Token holds a character that is not ASCII"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(HeaderError(c.line), c.error);
        EXPECT_EQ(HeaderError(c.line).find("SECRET"), std::string::npos);
        if (c.error.empty()) {
            EXPECT_EQ(ParseHeader(c.line).name, c.header.name);
            EXPECT_EQ(ParseHeader(c.line).value, c.header.value);
        }
    }
    // In the variable, a line a header: the wrong one is named by its line.
    EXPECT_EQ(SetRequestHeaders("TARVELO_HEADERS", "A: 1\n\nB: 2\n"), "");
    EXPECT_EQ(RequestHeaders().size(), 2u);
    EXPECT_EQ(SetRequestHeaders("TARVELO_HEADERS", "A: 1\n\nHost: x\n"),
              "TARVELO_HEADERS line 3: the browser sets Host itself, and another would break the request");
    EXPECT_EQ(SetRequestHeaders("TARVELO_HEADERS", "X-A: 1\nx-a: 2"), "TARVELO_HEADERS line 2: x-a is given twice");
    EXPECT_EQ(RequestHeaders().size(), 2u);  // what was set before stays
    EXPECT_EQ(SetRequestHeaders("TARVELO_HEADERS", ""), "");
    EXPECT_TRUE(RequestHeaders().empty());
}

TEST(UserAgentTest, IsOneLineOfAscii) {
    EXPECT_EQ(SetUserAgent("TARVELO_USER_AGENT", "Bot/1.0 (+http://bot.test/)"), "");
    EXPECT_EQ(UserAgent(), "Bot/1.0 (+http://bot.test/)");
    EXPECT_EQ(SetUserAgent("TARVELO_USER_AGENT", "Bot\r\nX-Injected: 1"),
              "TARVELO_USER_AGENT holds the control character \\x0d (CR); a user agent is one line of ASCII text");
    EXPECT_EQ(SetUserAgent("--user-agent", "Bötchen"),
              "--user-agent holds a character that is not ASCII; a user agent is one line of ASCII text");
    EXPECT_EQ(SetUserAgent("TARVELO_USER_AGENT", ""), "");
    EXPECT_EQ(UserAgent(), "");
}

constexpr const char* kProxyVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                           "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

// The variables read as curl reads them, and given to the browser so that it goes by
// them whatever its desktop says.
TEST(ProxySettingsTest, TheVariablesAsCurlReadsThemBecomeTheBrowsersSwitches) {
    const struct {
        const char* what;
        std::map<std::string, std::string> env;
        std::vector<std::string> switches;
    } cases[] = {
        {"none", {}, {}},
        {"http_proxy", {{"http_proxy", "127.0.0.1:3128"}},
         {"--proxy-server=http=http://127.0.0.1:3128", "--proxy-bypass-list=<-loopback>"}},
        {"HTTP_PROXY, which curl leaves alone", {{"HTTP_PROXY", "http://p.test:3128"}}, {}},
        {"an empty variable is none", {{"http_proxy", ""}}, {}},
        {"https_proxy, curl's port", {{"HTTPS_PROXY", "https://p.test"}},
         {"--proxy-server=https=https://p.test:443", "--proxy-bypass-list=<-loopback>"}},
        {"all_proxy for both, curl's port", {{"all_proxy", "socks5h://p.test/"}},
         {"--proxy-server=http=socks5://p.test:1080;https=socks5://p.test:1080", "--proxy-bypass-list=<-loopback>"}},
        {"all_proxy under its own", {{"ALL_PROXY", "socks4a://s.test:9"}, {"https_proxy", "http://[::1]:8080"}},
         {"--proxy-server=http=socks4://s.test:9;https=http://[::1]:8080", "--proxy-bypass-list=<-loopback>"}},
        {"no_proxy's hosts with those below them",
         {{"http_proxy", "HTTP://p.test:8080/"}, {"no_proxy", ".site.test, 10.0.0.0/8 ::1;127.0.0.1,,"}},
         {"--proxy-server=http=http://p.test:8080",
          "--proxy-bypass-list=<-loopback>;site.test;*.site.test;10.0.0.0/8;[::1];127.0.0.1"}},
        {"no_proxy=* for everything", {{"http_proxy", "p.test:1"}, {"NO_PROXY", "*"}}, {"--no-proxy-server"}},
        {"no_proxy alone", {{"no_proxy", "*"}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::unique_ptr<ScopedEnv>> env;
        for (const char* name : kProxyVariables)
            env.push_back(std::make_unique<ScopedEnv>(name, c.env.count(name) ? c.env.at(name) : ""));
        ASSERT_EQ(ReadProxies(), "");
        EXPECT_EQ(browser::NetworkSwitches(), c.switches);
    }
    for (const char* name : kProxyVariables)
        unsetenv(name);
    ASSERT_EQ(ReadProxies(), "");
    ASSERT_EQ(SetUserAgent("TARVELO_USER_AGENT", "Bot/1.0"), "");
    EXPECT_EQ(browser::NetworkSwitches(), std::vector<std::string>{"--user-agent=Bot/1.0"});
    ASSERT_EQ(SetUserAgent("TARVELO_USER_AGENT", ""), "");
}

TEST(ProxySettingsTest, RefusesWhatIsNoProxyWithoutShowingItsPassword) {
    const struct {
        const char* variable;
        const char* value;
        std::string error;
    } cases[] = {
        {"http_proxy", "ftp://p.test", "http_proxy is 'ftp://p.test'; a proxy is [SCHEME://]HOST[:PORT], the scheme "
                                       "http, https, socks4, socks4a, socks5 or socks5h"},
        {"HTTPS_PROXY", "p.test:99999", "HTTPS_PROXY is 'p.test:99999'; a proxy is [SCHEME://]HOST[:PORT], the port 1 "
                                        "to 65535"},
        {"all_proxy", "http://", "all_proxy is 'http://'; a proxy is [SCHEME://]HOST[:PORT], the port 1 to 65535"},
        {"http_proxy", "http://p test:1", "http_proxy is 'http://p test:1'; a proxy is [SCHEME://]HOST[:PORT], the "
                                          "port 1 to 65535"},
        {"http_proxy", "http://user:SECRET@p.test:3128",
         "http_proxy is 'http://user:***@p.test:3128': it holds a user name and password, which the browser cannot "
         "give a proxy here; use a proxy that asks for none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        std::vector<std::unique_ptr<ScopedEnv>> env;
        for (const char* name : kProxyVariables)
            env.push_back(std::make_unique<ScopedEnv>(name, name == std::string(c.variable) ? c.value : ""));
        EXPECT_EQ(ReadProxies(), c.error);
    }
}

}  // namespace

// Pages behind a login: the cookies of a cookie file, extra headers, the user agent,
// a password in the address and the proxies, as the servers see them. Each server
// keeps the head of every request it gets; a second server on another port of
// 127.0.0.1, and localhost (another site), are the origins that must get nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/TarveloTest.h"

using namespace tarvelo::test;
namespace fs = std::filesystem;

namespace {

HttpResponse Html(const std::string& body) {
    HttpResponse response;
    response.body = "<!doctype html><body style='margin: 0; background: #0f0'>" + body + "</body>";
    return response;
}

// The value of a header in a request's head; "" when it has none.
std::string HeaderOf(const std::string& head, const std::string& name) {
    const std::string start = "\r\n" + name + ": ";
    const size_t at = head.find(start);
    if (at == std::string::npos) return "";
    const size_t value = at + start.size();
    return head.substr(value, head.find("\r\n", value) - value);
}

// The names of the cookies a request brought.
std::set<std::string> CookieNames(const std::string& head) {
    std::set<std::string> names;
    const std::string cookies = HeaderOf(head, "Cookie");
    for (size_t start = 0; start < cookies.size();) {
        const size_t end = std::min(cookies.find("; ", start), cookies.size());
        names.insert(cookies.substr(start, cookies.find('=', start) - start));
        start = end + 2;
    }
    return names;
}

// The heads of the requests that went to that host (and port), as their Host says.
std::vector<std::string> HeadsTo(const HttpServer& server, const std::string& host) {
    std::vector<std::string> heads;
    for (const std::string& head : server.RequestHeads())
        if (HeaderOf(head, "Host") == host) heads.push_back(head);
    return heads;
}

class LoginTest : public TarveloTest {
protected:
    std::string Host() const { return "127.0.0.1:" + std::to_string(server_.Port()); }
    std::string OtherSite() const { return "localhost:" + std::to_string(server_.Port()); }
    std::string SecondHost() const { return "127.0.0.1:" + std::to_string(second_.Port()); }

    // A page of the first server with an image and a frame of each other origin.
    void RoutePageWithOthers() {
        server_.Route("/page", Html("<img src='/own.png'><img src='" + second_.Url("/image.png") + "'>"
                                    "<iframe src='" + server_.OtherSiteUrl("/frame") + "'></iframe>"
                                    "<iframe src='" + second_.Url("/frame") + "'></iframe>"));
        server_.Route("/frame", Html("<img src='/framed.png'>"));
        second_.Route("/frame", Html("<img src='/framed.png'>"));
    }

    RunResult Batch(std::vector<std::string> args, RunOptions options) {
        RunResult result = RunProgram(TARVELO_BATCH_BINARY, std::move(args), options);
        EXPECT_TRUE(NothingLeftBehind(options.tmpDir));
        return result;
    }

    HttpServer second_;
};

// The cookies go where their domains, paths and secure flags say: each page's own
// browser context has all of them, and the browser picks. Host names only the proxy
// knows make sites of their own.
TEST_F(LoginTest, CookiesGoWhereTheirDomainPathAndSecureFlagSay) {
    WriteFile(File("cookies.txt"),
              "# Netscape HTTP Cookie File\n"
              ".site.test\tTRUE\t/\tFALSE\t0\twide\tw1\n"
              "site.test\tFALSE\t/\tFALSE\t0\thost\th1\n"
              "www.site.test\tFALSE\t/private\tFALSE\t4102444800\tprivate\tp1\n"
              "site.test\tTRUE\t/\tTRUE\t0\tsecure\ts1\n"
              "site.test\tTRUE\t/\tFALSE\t1\texpired\te1\n"
              "#HttpOnly_other.test\tFALSE\t/\tFALSE\t0\tother\to1\n"
              "127.0.0.1\tFALSE\t/\tFALSE\t0\tloopback\tl1\n");
    const struct {
        std::string url;
        std::set<std::string> cookies;
    } pages[] = {
        {"http://site.test/", {"wide", "host"}},
        {"http://www.site.test/", {"wide"}},
        {"http://www.site.test/private/page", {"wide", "private"}},
        {"http://www.site.test/privateer", {"wide"}},
        {"http://other.test/", {"other"}},
    };
    std::string list;
    for (const auto& page : pages) {
        server_.Route(page.url, Html("a page"));
        list += page.url + "\n";
    }
    WriteFile(File("list"), list);
    RoutePageWithOthers();
    RunOptions options = Options();
    options.env = {{"http_proxy", server_.Url("")}};
    const RunResult batch = Batch({"--jobs", "2", "--cookies", "cookies.txt", "out", "list"}, options);
    ASSERT_EQ(batch.exitCode, 0) << batch.Describe();
    std::map<std::string, std::string> heads;  // each page's request through the proxy
    for (const std::string& head : server_.RequestHeads())
        heads[head.substr(4, head.find(' ', 4) - 4)] = head;
    for (const auto& page : pages) {
        SCOPED_TRACE(page.url);
        ASSERT_TRUE(heads.count(page.url));
        EXPECT_EQ(CookieNames(heads[page.url]), page.cookies) << heads[page.url];
    }

    // The single run: its own site's requests have its cookie, another site's none.
    server_.ClearRequests();
    RunOptions single = Options();
    single.env = {{"TARVELO_COOKIES", "cookies.txt"}};
    const RunResult run = Run({"out.bmp", server_.Url("/page"), "0"}, single);
    ASSERT_EQ(run.exitCode, 0) << run.Describe();
    ASSERT_FALSE(HeadsTo(server_, Host()).empty());
    for (const std::string& head : HeadsTo(server_, Host())) EXPECT_EQ(CookieNames(head), std::set<std::string>{"loopback"}) << head;
    ASSERT_FALSE(HeadsTo(server_, OtherSite()).empty());
    for (const std::string& head : HeadsTo(server_, OtherSite())) EXPECT_EQ(HeaderOf(head, "Cookie"), "") << head;
}

// The headers go with the requests to the page address's own origin and no other:
// not to another port, another site, nor where a redirect leads.
TEST_F(LoginTest, HeadersGoOnlyToThePageAddresssOwnOrigin) {
    RoutePageWithOthers();
    server_.Route("/away", Redirect(second_.Url("/landed")));
    second_.Route("/landed", Html("<img src='" + server_.Url("/back.png") + "'>"));
    second_.Route("/own", Html("<img src='/own.png'><img src='" + server_.Url("/image.png") + "'>"));
    using Request = std::pair<std::string, std::string>;  // its host and path
    const struct {
        const char* what;
        bool batch;
        std::vector<std::string> urls;
        std::vector<Request> given;   // requests with the headers
        std::vector<Request> spared;  // requests without them
    } cases[] = {
        {"a page with images and frames of other origins", false, {server_.Url("/page")},
         {{Host(), "/page"}, {Host(), "/own.png"}},
         {{SecondHost(), "/image.png"}, {SecondHost(), "/frame"}, {SecondHost(), "/framed.png"},
          {OtherSite(), "/frame"}, {OtherSite(), "/framed.png"}}},
        {"an address with a user part", false, {"http://user:pw@" + Host() + "/page"},
         {{Host(), "/page"}, {Host(), "/own.png"}}, {{SecondHost(), "/image.png"}}},
        // Where it leads has an image of the page address's origin, which has them.
        {"a redirect to another origin", false, {server_.Url("/away")}, {{Host(), "/away"}, {Host(), "/back.png"}},
         {{SecondHost(), "/landed"}}},
        {"each page of a batch its own origin's", true, {server_.Url("/page"), second_.Url("/own")},
         {{Host(), "/page"}, {Host(), "/own.png"}, {SecondHost(), "/own"}, {SecondHost(), "/own.png"}},
         {{SecondHost(), "/image.png"}, {SecondHost(), "/frame"}, {OtherSite(), "/frame"}, {Host(), "/image.png"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server_.ClearRequests();
        second_.ClearRequests();
        RunOptions options = Options();
        RunResult result;
        if (c.batch) {
            std::string list;
            for (const std::string& url : c.urls) list += url + "\n";
            WriteFile(File("list"), list);
            result = Batch({"--jobs", "1", "--header", "X-Token: t0k3n", "--header=Authorization: Bearer b34r3r",
                            "out", "list"},
                           options);
        } else {
            options.env = {{"TARVELO_HEADERS", "X-Token: t0k3n\nAuthorization: Bearer b34r3r"}};
            result = Run({"out.bmp", c.urls[0], "0"}, options);
        }
        ASSERT_EQ(result.exitCode, 0) << result.Describe();
        const auto heads = [&](const Request& request) {
            std::vector<std::string> found;
            for (const HttpServer* server : {&server_, &second_})
                for (const std::string& head : HeadsTo(*server, request.first))
                    if (head.starts_with("GET " + request.second + " ")) found.push_back(head);
            return found;
        };
        for (const bool given : {true, false}) {
            for (const Request& request : given ? c.given : c.spared) {
                SCOPED_TRACE(request.first + request.second);
                EXPECT_FALSE(heads(request).empty());
                for (const std::string& head : heads(request)) {
                    EXPECT_EQ(HeaderOf(head, "X-Token"), given ? "t0k3n" : "") << head;
                    EXPECT_EQ(HeaderOf(head, "Authorization"), given ? "Bearer b34r3r" : "") << head;
                }
            }
        }
    }
}

// The user agent is the browser's for every request, to any server.
TEST_F(LoginTest, TheUserAgentReachesEveryServer) {
    RoutePageWithOthers();
    WriteFile(File("list"), server_.Url("/page") + "\n");
    const std::string agent = "TarveloTest/1.0 (+http://bot.test/)";
    for (const bool batch : {false, true}) {
        SCOPED_TRACE(batch ? "tarvelo-batch --user-agent" : "TARVELO_USER_AGENT");
        server_.ClearRequests();
        second_.ClearRequests();
        RunOptions options = Options();
        RunResult result;
        if (batch) {
            result = Batch({"--user-agent", agent, "out", "list"}, options);
        } else {
            options.env = {{"TARVELO_USER_AGENT", agent}};
            result = Run({"out.bmp", server_.Url("/page"), "0"}, options);
        }
        ASSERT_EQ(result.exitCode, 0) << result.Describe();
        std::vector<std::string> heads = server_.RequestHeads();
        for (const std::string& head : second_.RequestHeads()) heads.push_back(head);
        EXPECT_GE(heads.size(), 5u);
        for (const std::string& head : heads) EXPECT_EQ(HeaderOf(head, "User-Agent"), agent) << head;
    }
}

// The password of an address's user part reaches the server, and nothing that is
// shown: no message, progress line, trace or report row. A wrong one says so.
TEST_F(LoginTest, APasswordInTheAddressIsNeverShown) {
    // One server takes any credentials; the other refuses them, slowly enough for the
    // progress line.
    server_.Route("/open", Html("open"));
    HttpResponse refused = Html("refused");
    refused.status = 401;
    refused.headers = {{"WWW-Authenticate", "Basic realm=\"tarvelo\""}};
    refused.delayMs = 1000;
    server_.Route("/closed", refused);
    const std::string closed = "http://user:secret@" + Host() + "/closed";
    const std::string shown = "http://user:***@" + Host() + "/closed";

    RunOptions terminal = Options();
    terminal.terminal = true;
    terminal.env = {{"TARVELO_TRACE", "1"}};
    const RunResult single = Run({"out.bmp", closed, "0"}, terminal);
    EXPECT_EQ(single.exitCode, 2) << single.Describe();
    EXPECT_TRUE(Contains(single.out, "Tarvelo: loading " + shown)) << single.out;
    EXPECT_TRUE(Contains(single.out, "Cannot load " + shown + ": the server refused the credentials (HTTP 401)"))
        << single.out;
    EXPECT_FALSE(Contains(single.out, "secret")) << single.out;
    // The server got them (user:secret).
    const std::vector<std::string> heads = server_.RequestHeads();
    EXPECT_TRUE(std::any_of(heads.begin(), heads.end(), [](const std::string& head) {
        return HeaderOf(head, "Authorization") == "Basic dXNlcjpzZWNyZXQ=";
    }));

    WriteFile(File("list"), "http://user:secret@" + Host() + "/open\n" + closed + "\n");
    const RunResult batch = Batch({"out", "list"}, Options());
    EXPECT_EQ(batch.exitCode, 2) << batch.Describe();
    EXPECT_TRUE(Contains(batch.out, "\thttp://user:***@" + Host() + "/open\t200\thttp://user:***@" + Host() +
                                        "/open\t800\t600\t"))
        << batch.out;
    EXPECT_TRUE(Contains(batch.out, "Cannot load " + shown + ": the server refused the credentials (HTTP 401)\n"))
        << batch.out;
    EXPECT_FALSE(Contains(batch.out + batch.err, "secret")) << batch.Describe();

    // An address without credentials that the server asks them for.
    const RunResult none = Run({"out.bmp", server_.Url("/closed"), "0"});
    EXPECT_EQ(none.exitCode, 2) << none.Describe();
    EXPECT_EQ(none.err, "Cannot load " + server_.Url("/closed") +
                            ": the server asks for a user name and password (HTTP 401), and the address gives none.\n");
}

// The proxy variables as curl reads them: the proxy (the first server) sees the
// request, this machine's own addresses included, unless no_proxy names the host.
TEST_F(LoginTest, TheProxyVariablesAreHonouredAsCurlHonoursThem) {
    const std::string page = second_.Url("/page");
    server_.Route(page, Html("through the proxy"));
    server_.Route("http://page.test/", Html("a host only the proxy knows"));
    second_.Route("/page", Html("direct"));
    const std::string proxy = "127.0.0.1:" + std::to_string(server_.Port());
    const struct {
        const char* what;
        std::vector<std::pair<std::string, std::string>> env;
        std::string url;
        bool proxied;
    } cases[] = {
        {"http_proxy", {{"http_proxy", "http://" + proxy}}, page, true},
        {"all_proxy, without a scheme", {{"ALL_PROXY", proxy}}, page, true},
        {"a host only the proxy knows", {{"http_proxy", proxy}}, "http://page.test/", true},
        {"no_proxy", {{"http_proxy", proxy}, {"no_proxy", "localhost, 127.0.0.1"}}, page, false},
        {"https_proxy is for https: only", {{"https_proxy", proxy}}, page, false},
        {"HTTP_PROXY, which curl leaves alone", {{"HTTP_PROXY", proxy}}, page, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server_.ClearRequests();
        second_.ClearRequests();
        RunOptions options = Options();
        options.env = c.env;
        const RunResult result = Run({"out.bmp", c.url, "0"}, options);
        ASSERT_EQ(result.exitCode, 0) << result.Describe();
        const std::vector<std::string> asked = server_.Requests();
        EXPECT_EQ(std::count(asked.begin(), asked.end(), c.url), c.proxied ? 1 : 0);
        EXPECT_EQ(second_.WaitForRequest("/page", 0), !c.proxied);
    }
}

// A value that cannot be used ends the program at start, saying which and why, and
// shows no secret; a cookie the browser refuses fails the page, saying which.
TEST_F(LoginTest, BadValuesEndTheStartWithTheirMessages) {
    WriteFile(File("bad.txt"), "# cookies\n127.0.0.1\tFALSE\t/\tFALSE\t0\tn\tv\n127.0.0.1\tFALSE\tx\tFALSE\t0\tn\tSECRET\n");
    WriteFile(File("refused.txt"), "127.0.0.1\tTRUE\t/\tFALSE\t0\t__Host-id\tSECRET\n");
    const std::string badFile = "TARVELO_COOKIES names 'bad.txt', which is no cookie file (Netscape format) at line "
                                "3: its path 'x' does not start with '/'";
    const std::string page = server_.Url("/small.html");
    WriteFile(File("list"), page + "\n");
    const std::string hint = "Try 'tarvelo-batch --help' for more information.\n";
    const struct {
        const char* what;
        std::vector<std::pair<std::string, std::string>> env;
        std::vector<std::string> batchArgs;  // empty: tarvelo
        std::string err;
        int code = 1;
    } cases[] = {
        {"a cookie file that is not there", {{"TARVELO_COOKIES", "missing.txt"}}, {},
         "TARVELO_COOKIES names 'missing.txt', which cannot be read: No such file or directory.\n"},
        {"a line that is no cookie", {{"TARVELO_COOKIES", "bad.txt"}}, {}, badFile + ".\n"},
        {"a header the browser sets", {{"TARVELO_HEADERS", "X-A: 1\nHost: evil.test"}}, {},
         "TARVELO_HEADERS line 2: the browser sets Host itself, and another would break the request.\n"},
        {"a line break in a header's value", {{"TARVELO_HEADERS", "X-A: SEC\rRET"}}, {},
         "TARVELO_HEADERS line 1: the value of X-A holds a line break.\n"},
        {"a header name that is no token", {{"TARVELO_HEADERS", "X A: SECRET"}}, {},
         "TARVELO_HEADERS line 1: its name 'X A' is no header name (letters, digits and !#$%&'*+-.^_`|~ only).\n"},
        {"a user agent of two lines", {{"TARVELO_USER_AGENT", "Bot\nX-A: 1"}}, {},
         "TARVELO_USER_AGENT holds the control character \\x0a (LF); a user agent is one line of ASCII text.\n"},
        {"a proxy with a password", {{"http_proxy", "http://user:SECRET@127.0.0.1:3128"}}, {},
         "http_proxy is 'http://user:***@127.0.0.1:3128': it holds a user name and password, which the browser "
         "cannot give a proxy here; use a proxy that asks for none.\n"},
        {"a cookie the browser refuses", {{"TARVELO_COOKIES", "refused.txt"}}, {},
         "The browser refuses the cookie on line 1 of 'refused.txt' (TARVELO_COOKIES): Sanitizing cookie failed.\n",
         2},
        {"the batch's cookie file", {}, {"--cookies", "missing.txt"},
         "tarvelo-batch: --cookies names 'missing.txt', which cannot be read: No such file or directory\n"},
        {"the batch's cookie file, no file", {}, {"--cookies=/dev/null"},
         "tarvelo-batch: --cookies names '/dev/null', which is no regular file (each capture's process reads it)\n"},
        {"the batch reads the variable", {{"TARVELO_COOKIES", "bad.txt"}}, {"--jobs=1"}, "tarvelo-batch: " + badFile + "\n"},
        {"the batch's header", {}, {"--header", "Content-Length: 5"},
         "tarvelo-batch: option --header: the browser sets Content-Length itself, and another would break the "
         "request\n" + hint},
        {"the batch's user agent", {}, {"--user-agent", "Bot\tX"},
         "tarvelo-batch: --user-agent holds the control character \\x09 (TAB); a user agent is one line of ASCII "
         "text\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RunOptions options = Options();
        options.env = c.env;
        std::vector<std::string> args = c.batchArgs;
        args.insert(args.end(), {"out", "list"});
        const RunResult result = c.batchArgs.empty() ? Run({"out.bmp", page, "0"}, options) : Batch(args, options);
        EXPECT_EQ(result.exitCode, c.code) << result.Describe();
        EXPECT_EQ(result.err, c.err);
        EXPECT_FALSE(Contains(result.out + result.err, "SECRET"));
        EXPECT_FALSE(fs::exists(File("out.bmp")));
    }
}

}  // namespace

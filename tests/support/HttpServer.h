#pragma once
// A small HTTP/1.1 server for tests: files from a folder plus programmed routes, on
// 127.0.0.1 and an ephemeral port, and on the same port of ::1, so that localhost is
// a second site. It serves from its own threads, so it answers while the test's
// thread blocks on a run. One request a connection (Connection: close).
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tarvelo::test {

struct HttpResponse {
    int status = 200;
    std::string contentType = "text/html; charset=utf-8";
    std::vector<std::pair<std::string, std::string>> headers;  // sent after the usual ones
    std::string body;
    // Waits this long before answering.
    int delayMs = 0;
    // Sends only this many bytes of the body (Content-Length still counts all of it),
    // then does what cut says.
    size_t stallAfter = std::string::npos;
    enum class Cut { hold, close, reset };
    // hold: keeps the connection open until the server stops; close: closes it
    // normally; reset: aborts it (RST).
    Cut cut = Cut::hold;
};

class HttpServer {
public:
    // Paths without a route are files under root; others get a 404.
    explicit HttpServer(std::string root = TARVELO_FIXTURES);
    ~HttpServer();  // releases stalled connections and joins every thread
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    int Port() const { return port_; }
    // "http://127.0.0.1:<port>" + path
    std::string Url(const std::string& path) const;
    // "http://localhost:<port>" + path: the same server as a site of its own.
    std::string OtherSiteUrl(const std::string& path) const;
    void Route(const std::string& path, HttpResponse response);
    // path answered by what respond makes of the request's query (after the '?').
    using Responder = std::function<HttpResponse(const std::string& query)>;
    void Route(const std::string& path, Responder respond);

    // The paths requested so far (query left out), in order of arrival.
    std::vector<std::string> Requests() const;
    // The head of each of those requests, whole (request line and headers).
    std::vector<std::string> RequestHeads() const;
    void ClearRequests();
    // True once path has been requested count times; waits up to timeoutMs for it.
    bool WaitForRequest(const std::string& path, int timeoutMs, int count = 1) const;

private:
    void AcceptLoop();
    void Serve(int fd);
    HttpResponse Answer(const std::string& path, const std::string& query) const;
    // Sleeps up to ms; false when the server is stopping.
    bool Pause(int ms) const;
    bool SendAll(int fd, const char* data, size_t size) const;

    std::string root_;
    int listenFd_ = -1;
    int listenFd6_ = -1;  // [::1]:port_, where there is ::1
    int wake_[2] = {-1, -1};  // readable once the server stops
    int port_ = 0;
    std::thread acceptThread_;

    mutable std::mutex mutex_;
    mutable std::condition_variable requested_;
    std::map<std::string, HttpResponse> routes_;
    std::map<std::string, Responder> responders_;
    std::vector<std::string> requests_;
    std::vector<std::string> heads_;
    std::set<int> openFds_;
    std::vector<std::thread> workers_;
    bool stopping_ = false;
};

// A port on 127.0.0.1 that nothing listens on (bound once, then released).
int ClosedPort();

// A 302 to location.
HttpResponse Redirect(const std::string& location);
// 4 KB that the browser downloads as a file of that name instead of showing them.
HttpResponse Download(const std::string& name);

}  // namespace tarvelo::test

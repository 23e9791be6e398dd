/*
 * Answers HTTP requests over loopback for tests, from programmed routes or from files under a root
 * folder, and can delay, cut short or abort an answer. The constructor opens the sockets and
 * starts the accept thread, which gives each connection a thread of its own: that reads one
 * request, records it, asks Answer for the response and sends it. The test's thread and these
 * threads share the routes, the records, the open descriptors and the worker list under mutex_. A
 * wake pipe, written once when the server stops, ends the polls, so that the destructor can join
 * the threads before it closes the descriptors they use.
 */
#include "support/HttpServer.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvelo::test {
namespace {

// Counted from the start of the connection, not from the last read: a client that sends nothing,
// or a byte at a time, gives its thread back after 10 seconds.
constexpr int kRequestLimitMs = 10000;
// Tested before each read, so a request can pass it by a little less than one 4096-byte buffer.
constexpr size_t kMaxRequestBytes = 64 * 1024;

const char* Reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 404: return "Not Found";
        case 500: return "Internal Server Error";
        // Keeps the status line well formed for other codes; clients go by the number.
        default: return "Status";
    }
}

std::string ContentType(const std::string& path) {
    auto endsWith = [&](const char* suffix) {
        const std::string s(suffix);
        // The size test must come first: for "/a" and ".html" the subtraction 2 - 5 would wrap
        // around and compare would throw. Case counts, so "/A.PNG" is no image here.
        return path.size() >= s.size() && path.compare(path.size() - s.size(), s.size(), s) == 0;
    };
    if (endsWith(".html") || endsWith(".htm")) return "text/html; charset=utf-8";
    if (endsWith(".css")) return "text/css";
    if (endsWith(".png")) return "image/png";
    return "application/octet-stream";
}

// Port 0 leaves the choice to the kernel; getsockname then tells which port it took.
sockaddr_in Loopback(int port) {
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A listening socket on [::1]:port; -EADDRINUSE when the port is taken there, -1
// when there is no ::1.
int ListenOnIPv6Loopback(int port) {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in6 address = {};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(uint16_t(port));
    address.sin6_addr = in6addr_loopback;
    const int only = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0) {
        // Saved at once, since close may overwrite errno.
        const int error = errno;
        ::close(fd);
        // The constructor tells the two apart: -EADDRINUSE makes it try another port, -1 makes it
        // go on with IPv4 alone.
        return error == EADDRINUSE ? -EADDRINUSE : -1;
    }
    return fd;
}

}  // namespace

HttpServer::HttpServer(std::string root) : root_(std::move(root)) {
    // Close-on-exec, here and on the sockets, keeps the descriptors out of the programs that a
    // test starts.
    if (pipe2(wake_, O_CLOEXEC) != 0)
        throw std::runtime_error("HttpServer: pipe failed");
    // Stays 0 when every attempt lost its port on ::1; the exception then reports EADDRINUSE.
    int error = 0;
    // localhost is another site than 127.0.0.1, and Chromium tries ::1 for it
    // first: the same port answers there too, so that nothing else on the machine
    // listening on [::1]:port gets those requests. A port taken there is given up.
    for (int attempt = 0; attempt < 20 && listenFd_ < 0; ++attempt) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = Loopback(0);
        socklen_t length = sizeof address;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd, 64) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            // A failure on the IPv4 side ends the attempts; only a port taken on ::1 is worth
            // another one.
            error = errno;
            if (fd >= 0) ::close(fd);
            break;
        }
        const int port = ntohs(address.sin_port);
        const int fd6 = ListenOnIPv6Loopback(port);
        if (fd6 == -EADDRINUSE) {
            ::close(fd);
            continue;
        }
        listenFd_ = fd;
        listenFd6_ = fd6;  // below 0 where the machine has no ::1
        port_ = port;
    }
    // The destructor does not run when a constructor throws, so the pipe is closed here.
    if (listenFd_ < 0) {
        ::close(wake_[0]);
        ::close(wake_[1]);
        throw std::runtime_error(std::string("HttpServer: cannot listen: ") +
                                 strerror(error ? error : EADDRINUSE));
    }
    // Started last: the thread reads the descriptors without the lock, so they must be set by now
    // and stay unchanged until it is joined.
    acceptThread_ = std::thread([this] { AcceptLoop(); });
}

HttpServer::~HttpServer() {
    {
        // One lock for the flag and the shutdowns: a connection is either in openFds_ already and
        // shut down here, or AcceptLoop sees stopping_ and drops it. The descriptors are only shut
        // down, because closing them is left to Serve.
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // Unblocks workers stuck in send() to a browser that stopped reading.
        for (int fd : openFds_)
            ::shutdown(fd, SHUT_RDWR);
    }
    const char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_[1], &byte, 1);  // never drained: every poll sees it
    acceptThread_.join();
    // Joined outside the lock, since each worker takes mutex_ at its end and would otherwise
    // deadlock with this thread. The accept thread has ended by now, so no worker can be added
    // after the swap.
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(mutex_);
        workers.swap(workers_);
    }
    for (std::thread& worker : workers)
        worker.join();
    ::close(listenFd_);
    if (listenFd6_ >= 0) ::close(listenFd6_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

std::string HttpServer::Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::string HttpServer::OtherSiteUrl(const std::string& path) const {
    return "http://localhost:" + std::to_string(port_) + path;
}

// May be called while the server runs. A later response for the same path replaces the earlier
// one, and a fixed response wins over a responder for that path.
void HttpServer::Route(const std::string& path, HttpResponse response) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(response);
}

void HttpServer::Route(const std::string& path, Responder respond) {
    std::lock_guard lock(mutex_);
    responders_[path] = std::move(respond);
}

// Returns a copy, as workers may append to the list meanwhile.
std::vector<std::string> HttpServer::Requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<std::string> HttpServer::RequestHeads() const {
    std::lock_guard lock(mutex_);
    return heads_;
}

// Both lists are emptied together, so that the same index in each keeps meaning the same request.
void HttpServer::ClearRequests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
    heads_.clear();
}

// Counts from the last ClearRequests, not from this call, so requests that came earlier can
// satisfy it at once. It may return before the answer is sent, since Serve records a request
// first.
bool HttpServer::WaitForRequest(const std::string& path, int timeoutMs, int count) const {
    std::unique_lock lock(mutex_);
    return requested_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        return std::count(requests_.begin(), requests_.end(), path) >= count;
    });
}

void HttpServer::AcceptLoop() {
    for (;;) {
        pollfd fds[3] = {{wake_[0], POLLIN, 0}, {listenFd_, POLLIN, 0}, {listenFd6_, POLLIN, 0}};
        if (::poll(fds, 3, -1) < 0) {  // a descriptor below 0 is left out
            if (errno == EINTR) continue;
            return;
        }
        if (fds[0].revents) return;
        // Both sockets can be ready after one poll, so each is looked at.
        for (const pollfd& listening : {fds[1], fds[2]}) {
            if (listening.fd < 0 || !(listening.revents & POLLIN)) continue;
            const int fd = ::accept4(listening.fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::lock_guard lock(mutex_);
            if (stopping_) {
                ::close(fd);
                return;
            }
            openFds_.insert(fd);
            // The thread stays in workers_ after its connection ends, until the destructor joins
            // it.
            workers_.emplace_back([this, fd] { Serve(fd); });
        }
    }
}

// Sleeps by polling the wake pipe, so a stop ends it early. The time left is worked out again
// after a signal: 500 ms interrupted after 200 go on for 300. A negative ms waits until the stop.
bool HttpServer::Pause(int ms) const {
    pollfd fd = {wake_[0], POLLIN, 0};
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now()).count();
        const int ready = ::poll(&fd, 1, ms < 0 ? -1 : int(std::max<long long>(left, 0)));
        if (ready > 0) return false;
        if (ready == 0) return true;
        if (errno != EINTR) return false;
    }
}

// send may take only part of the data, so the rest is offered again. A size of 0 succeeds without
// sending, as for a stallAfter of 0.
bool HttpServer::SendAll(int fd, const char* data, size_t size) const {
    while (size > 0) {
        // MSG_NOSIGNAL: a browser that hung up must not kill the test with SIGPIPE.
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

HttpResponse HttpServer::Answer(const std::string& path, const std::string& query) const {
    // A copy, so that a Route call replacing the responder cannot destroy it while it runs.
    Responder respond;
    {
        std::lock_guard lock(mutex_);
        if (auto route = routes_.find(path); route != routes_.end())
            return route->second;
        if (auto route = responders_.find(path); route != responders_.end())
            respond = route->second;
    }
    if (respond)  // outside the lock: it may take its time
        return respond(query);
    HttpResponse response;
    struct stat info;
    const std::string file = root_ + path;
    // The path is used as it came, with no percent-decoding. Folders fail the S_ISREG test, so "/"
    // is a 404 unless it has a route.
    if (path.empty() || path[0] != '/' || path.find("..") != std::string::npos ||
        ::stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        response.status = 404;
        response.body = "<html><body>Not found</body></html>";
        return response;
    }
    std::ifstream in(file, std::ios::binary);
    response.body.assign(std::istreambuf_iterator<char>(in), {});
    response.contentType = ContentType(path);
    return response;
}

void HttpServer::Serve(int fd) {
    std::string request;
    char buffer[4096];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRequestLimitMs);
    bool complete = false;
    while (!complete && request.size() < kMaxRequestBytes) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) break;
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        // On a timeout, a stop or an error the request stays incomplete: it is neither recorded
        // nor answered, and the connection is just closed.
        if (::poll(fds, 2, int(left)) <= 0 || fds[1].revents) break;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, size_t(n));
        // Searches all the text so far, because the blank line can be split between two reads.
        complete = request.find("\r\n\r\n") != std::string::npos;
    }

    if (complete) {
        // "GET /path?query HTTP/1.1"
        const size_t start = request.find(' ');
        // For "GET /a.html?x=1 HTTP/1.1" start is 3 and end 15, which gives the path "/a.html" and
        // the query "x=1". A line without two spaces gives an empty path, and so a 404.
        const size_t end = start == std::string::npos ? start : request.find(' ', start + 1);
        std::string path = end == std::string::npos ? "" : request.substr(start + 1, end - start - 1);
        std::string query;
        if (const size_t mark = path.find('?'); mark != std::string::npos) {
            query = path.substr(mark + 1);
            path.resize(mark);
        }
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(path);
            heads_.push_back(request.substr(0, request.find("\r\n\r\n")));
        }
        requested_.notify_all();

        const HttpResponse response = Answer(path, query);
        if (response.delayMs <= 0 || Pause(response.delayMs)) {
            std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " +
                               Reason(response.status) + "\r\n";
            head += "Content-Type: " + response.contentType + "\r\n";
            head += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
            head += "Cache-Control: no-store\r\nConnection: close\r\n";
            for (const auto& [name, value] : response.headers)
                head += name + ": " + value + "\r\n";
            head += "\r\n";
            // The npos default makes this the whole body.
            const size_t bodyBytes = std::min(response.stallAfter, response.body.size());
            if (SendAll(fd, head.data(), head.size()) && SendAll(fd, response.body.data(), bodyBytes)) {
                // Ends the sending side after the queued bytes. With a body of 4096 and a
                // stallAfter of 1000, the client sees the end 3096 bytes short of Content-Length.
                if (response.stallAfter == std::string::npos || response.cut == HttpResponse::Cut::close) {
                    ::shutdown(fd, SHUT_WR);
                } else if (response.cut == HttpResponse::Cut::reset) {
                    // Lingering for zero seconds makes the close below send an RST instead of a
                    // normal end.
                    const linger abort{1, 0};
                    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
                } else {
                    Pause(-1);
                }
            }
        }
    }
    // Erased and closed under one lock, so the destructor never shuts down a number that already
    // belongs to another descriptor.
    std::lock_guard lock(mutex_);
    openFds_.erase(fd);
    ::close(fd);
}

HttpResponse Redirect(const std::string& location) {
    HttpResponse response;
    response.status = 302;
    response.headers = {{"Location", location}};
    return response;
}

HttpResponse Download(const std::string& name) {
    HttpResponse response;
    response.contentType = "application/octet-stream";
    response.headers = {{"Content-Disposition", "attachment; filename=\"" + name + "\""}};
    response.body = std::string(4096, 'x');
    return response;
}

// The number is read before close gives the port up. As listen is never called, connections to it
// are refused.
int ClosedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = Loopback(0);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("ClosedPort: cannot bind");
    ::close(fd);
    return ntohs(address.sin_port);
}

}  // namespace tarvelo::test

/*
 * Serves one fixed page over TLS on a loopback port, with blocking socket calls and no event loop.
 * The constructor binds the port and starts an accept thread, which hands each connection to a
 * worker thread of its own. A worker does the handshake, reads up to the end of the request's
 * headers, answers and closes. The destructor wakes the accept thread through a pipe, then joins
 * all threads before it closes the descriptors.
 */
#include "support/TlsServer.h"

#include <QFile>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace tarvelo::test {
namespace {

constexpr int kWaitMs = 5000;

QByteArray Fixture(const char* name) {
    QFile file(QStringLiteral(TARVELO_FIXTURES "/tls/") + QLatin1String(name));
    if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error(std::string("TlsServer: no fixture ") + name);
    return file.readAll();
}

}  // namespace

TlsServer::TlsServer(std::string page) : page_(std::move(page)) {
    if (!QSslSocket::supportsSsl()) throw std::runtime_error("TlsServer: Qt has no TLS backend");
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port in address is still 0, so the kernel picks a free one; getsockname then reads it
    // back for Url().
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listenFd_, 16) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        pipe2(wake_, O_CLOEXEC) != 0)
        throw std::runtime_error("TlsServer: cannot listen");
    port_ = ntohs(address.sin_port);
    acceptThread_ = std::thread([this] { AcceptLoop(); });
}

TlsServer::~TlsServer() {
    const char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_[1], &byte, 1);
    // The accept thread goes first: once it has ended, workers_ can no longer grow under the loop
    // below.
    acceptThread_.join();
    for (std::thread& worker : workers_) worker.join();
    for (int fd : {listenFd_, wake_[0], wake_[1]}) ::close(fd);
}

std::string TlsServer::Url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
}

void TlsServer::AcceptLoop() {
    for (;;) {
        pollfd fds[2] = {{wake_[0], POLLIN, 0}, {listenFd_, POLLIN, 0}};
        // An interrupted poll leaves both revents at 0, which the next line would take as the end.
        if (::poll(fds, 2, -1) < 0 && errno == EINTR) continue;
        if (fds[0].revents || !(fds[1].revents & POLLIN)) return;
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard lock(mutex_);
        workers_.emplace_back([this, fd] { Serve(fd); });
    }
}

// Blocking calls with limits: the socket lives in a thread without an event loop.
void TlsServer::Serve(int fd) const {
    QSslSocket socket;
    socket.setLocalCertificate(QSslCertificate(Fixture("untrusted.crt"), QSsl::Pem));
    socket.setPrivateKey(QSslKey(Fixture("untrusted.key"), QSsl::Ec, QSsl::Pem));
    // Once adopted, the descriptor is closed by the socket; only a failed adoption leaves that to
    // this function.
    if (!socket.setSocketDescriptor(fd)) {
        ::close(fd);
        return;
    }
    socket.startServerEncryption();
    // A browser that refuses the certificate ends the connection here.
    if (!socket.waitForEncrypted(kWaitMs)) return;
    // The request may have come with the end of the handshake.
    QByteArray request = socket.readAll();
    // Headers may arrive in pieces; the limit applies to each wait, not to the whole request.
    while (!request.contains("\r\n\r\n")) {
        if (!socket.waitForReadyRead(kWaitMs)) return;
        request += socket.readAll();
    }
    // The length is in bytes, as size() counts them: a UTF-8 "é" adds 2.
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                               std::to_string(page_.size()) +
                               "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + page_;
    socket.write(answer.data(), qint64(answer.size()));
    socket.disconnectFromHost();
    // Waiting also sends what is still buffered, as no event loop would do it.
    if (socket.state() != QAbstractSocket::UnconnectedState) socket.waitForDisconnected(kWaitMs);
}

}  // namespace tarvelo::test

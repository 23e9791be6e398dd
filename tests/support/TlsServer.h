#pragma once
// One page over HTTPS on 127.0.0.1, whatever the path, with a self-signed
// certificate (fixtures/tls) that a browser accepts only where the user's own
// certificate database trusts it (fixtures/tls/nssdb does).
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarvelo::test {

class TlsServer {
public:
    explicit TlsServer(std::string page);
    ~TlsServer();  // joins every thread; a connection under way ends within seconds
    TlsServer(const TlsServer&) = delete;
    TlsServer& operator=(const TlsServer&) = delete;

    // "https://127.0.0.1:<port>" + path
    std::string Url(const std::string& path) const;

private:
    void AcceptLoop();
    void Serve(int fd) const;

    std::string page_;
    int listenFd_ = -1;
    int wake_[2] = {-1, -1};
    int port_ = 0;
    std::thread acceptThread_;
    std::mutex mutex_;
    std::vector<std::thread> workers_;
};

}  // namespace tarvelo::test

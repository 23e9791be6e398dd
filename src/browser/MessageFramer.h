#pragma once
// The DevTools pipe carries JSON messages each ended by a NUL byte. Reads arrive in
// chunks of any size; the framer keeps the unfinished tail and searches for the NUL
// only in bytes it has not searched before, so a 100 MB reply costs one pass.
#include <QByteArray>
#include <vector>

namespace tarvelo::browser {

class MessageFramer {
public:
    // Adds bytes read from the pipe and appends each message completed by them to out.
    void Feed(const char* data, qsizetype size, std::vector<QByteArray>& out);
    // Bytes held for a message not yet complete.
    qsizetype Pending() const { return buffer_.size() - start_; }

private:
    QByteArray buffer_;
    qsizetype start_ = 0;     // first byte of the unfinished message
    qsizetype searched_ = 0;  // bytes from start_ known to hold no NUL
};

}  // namespace tarvelo::browser

#pragma once
// The DevTools pipe carries JSON messages each ended by a NUL byte. Reads arrive in
// chunks of any size; the framer keeps the unfinished message and searches each
// byte for the NUL once, so a 100 MB reply costs one pass.
#include <QByteArray>
#include <limits>
#include <vector>

namespace tarvelo::browser {

class MessageFramer {
public:
    // Adds bytes read from the pipe and appends each message completed by them to out.
    // False once a message is longer than the limit: what it held is let go, and no
    // later byte is kept, so a sender that never ends a message fills no memory.
    bool Feed(const char* data, qsizetype size, std::vector<QByteArray>& out);
    // Bytes held for a message not yet complete.
    qsizetype Pending() const { return buffer_.size(); }

    // The longest message taken, in bytes; the message being read counts too.
    void SetLimit(qsizetype bytes) { limit_ = bytes; }
    qsizetype Limit() const { return limit_; }
    bool Overflowed() const { return overflowed_; }

private:
    void Keep(const char* data, qsizetype size);
    bool Overflow();

    QByteArray buffer_;  // the unfinished message
    qsizetype limit_ = std::numeric_limits<qsizetype>::max();
    bool overflowed_ = false;
};

}  // namespace tarvelo::browser

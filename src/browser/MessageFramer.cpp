#include "browser/MessageFramer.h"

#include <cstring>

namespace tarvelo::browser {

void MessageFramer::Feed(const char* data, qsizetype size, std::vector<QByteArray>& out) {
    if (size <= 0)
        return;
    // Drop consumed bytes before growing, so the buffer never holds more than one
    // unfinished message plus the new chunk.
    if (start_ > 0) {
        buffer_.remove(0, start_);
        start_ = 0;
    }
    buffer_.append(data, size);
    for (;;) {
        const char* base = buffer_.constData() + start_;
        const qsizetype available = buffer_.size() - start_;
        const void* nul = std::memchr(base + searched_, '\0', size_t(available - searched_));
        if (!nul) {
            searched_ = available;
            return;
        }
        const qsizetype length = static_cast<const char*>(nul) - base;
        if (start_ == 0 && length + 1 == buffer_.size()) {
            // The whole buffer is one message: hand it over without a copy.
            buffer_.chop(1);
            out.push_back(std::move(buffer_));
            buffer_ = QByteArray();
            searched_ = 0;
            return;
        }
        out.emplace_back(base, length);
        start_ += length + 1;
        searched_ = 0;
    }
}

}  // namespace tarvelo::browser

#include "browser/MessageFramer.h"

#include <cstring>

namespace tarvelo::browser {

namespace {

// A message this long is given room up to the limit at once.
constexpr qsizetype kReserveFrom = qsizetype(1) << 20;
// Limits past this are no limits to reserve for.
constexpr qsizetype kReserveUpTo = qsizetype(1) << 30;

}  // namespace

bool MessageFramer::Feed(const char* data, qsizetype size, std::vector<QByteArray>& out) {
    while (size > 0 && !overflowed_) {
        const char* nul = static_cast<const char*>(std::memchr(data, '\0', size_t(size)));
        const qsizetype piece = nul ? nul - data : size;
        // Checked before anything is kept, so the buffer never grows past the limit.
        if (piece > limit_ - buffer_.size())
            return Overflow();
        if (!nul) {
            Keep(data, size);
            return true;
        }
        if (buffer_.isEmpty()) {
            out.emplace_back(data, piece);
        } else {
            // The message began in an earlier chunk: hand the buffer over without a copy.
            Keep(data, piece);
            out.push_back(std::move(buffer_));
            buffer_ = QByteArray();
        }
        data += piece + 1;
        size -= piece + 1;
    }
    return !overflowed_;
}

void MessageFramer::Keep(const char* data, qsizetype size) {
    // A doubling buffer holds its old copy and its new one at the same moment; room
    // reserved is only taken as it is written.
    const qsizetype needed = buffer_.size() + size;
    if (needed > buffer_.capacity() && needed > kReserveFrom && limit_ <= kReserveUpTo)
        buffer_.reserve(limit_);
    buffer_.append(data, size);
}

bool MessageFramer::Overflow() {
    overflowed_ = true;
    buffer_ = QByteArray();
    return false;
}

}  // namespace tarvelo::browser

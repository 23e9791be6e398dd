// DevTools framing and parsing: any bytes in any chunking give back exactly the
// NUL-separated messages, and the parser takes whatever the browser could send.
#include "browser/DevToolsMessage.h"
#include "browser/MessageFramer.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    // The first byte picks the chunk size, so the same text is cut in many ways.
    const size_t chunk = size_t(data[0]) + 1;
    const char* text = reinterpret_cast<const char*>(data + 1);
    const size_t length = size - 1;

    tarvelo::browser::MessageFramer framer;
    std::vector<QByteArray> messages;
    for (size_t at = 0; at < length; at += chunk)
        framer.Feed(text + at, qsizetype(std::min(chunk, length - at)), messages);

    std::string joined;
    for (const QByteArray& message : messages) {
        joined.append(message.constData(), size_t(message.size()));
        joined.push_back('\0');
        tarvelo::browser::ParseDevToolsMessage(message);
    }
    if (joined.size() + size_t(framer.Pending()) != length || joined != std::string(text, joined.size()))
        std::abort();
    return 0;
}

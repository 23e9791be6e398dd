#pragma once
// What the batch and its workers say to each other over the worker's standard input
// and output: one message a line, its fields apart by tabs, each field escaped so
// that a folder, a name or an address goes whole, whatever bytes it holds.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvelo::batch {

// '%', every control character and nothing else as %XX.
std::string EscapeField(std::string_view bytes);
// Back to the bytes; nothing when the field is not one EscapeField makes.
std::optional<std::string> UnescapeField(std::string_view field);

// A page for a worker: the list's line number, the delay and where its picture goes.
struct Request {
    int line = 0;
    int32_t delaySeconds = 0;
    std::string file;
    std::string url;
    std::string thumbnail;  // where the page's thumbnail goes (--gallery); empty: none
    bool operator==(const Request&) const = default;
};

// How a page went: tarvelo's exit code and message, and what the page turned out to be.
struct Outcome {
    int code = 0;
    int status = 0;     // the document's HTTP status; 0 where there is none (file:, data:)
    std::string shown;  // the address of the document drawn, after redirects and refreshes
    int width = 0;      // the picture's, 0 when there is none
    int height = 0;
    std::string message;
    std::string thumbnail;  // the thumbnail written, empty when none
    bool operator==(const Outcome&) const = default;
};

// What a worker says: it runs, it took a page, it is still at work, or a page is done.
struct Answer {
    enum class Kind { Ready, Took, Alive, Done };
    Kind kind = Kind::Alive;
    int line = 0;  // Took, Done: the page's
    Outcome outcome;
    bool operator==(const Answer&) const = default;
};

// Each with its line break. A thumbnail's field is there only when it is not empty,
// so that a batch without a gallery says what it always said.
std::string EncodeRequest(const Request& request);
std::string EncodeAnswer(const Answer& answer);
// A line without its break; nothing for a line that is none of these.
std::optional<Request> DecodeRequest(std::string_view line);
std::optional<Answer> DecodeAnswer(std::string_view line);

}  // namespace tarvelo::batch

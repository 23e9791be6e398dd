/*
 * Turns requests and answers into lines of tab-separated fields and back. Requests are decoded in
 * the worker, and its answers go the other way, so the field order in each Encode function must
 * match the indexes its Decode counterpart reads. Free text goes through EscapeField, which keeps
 * tabs and line breaks out of it; numbers are written plain. A wrong name, field count, number or
 * escape makes a decoder return nothing rather than a half-filled message.
 */
#include "batch/Protocol.h"

#include "common/IntText.h"
#include "common/Printable.h"

#include <vector>

namespace tarvelo::batch {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// Upper case only, as kHex has them: 'A' gives 10, 'a' gives -1.
int HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Empty fields are kept, so 'a', two tabs and 'b' give three fields, and an empty line gives one
// empty field: the result is never empty. The views point into line, which must outlive them.
std::vector<std::string_view> Split(std::string_view line) {
    std::vector<std::string_view> fields;
    for (size_t start = 0;;) {
        const size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
        if (tab == std::string_view::npos)
            return fields;
        start = tab + 1;
    }
}

// Eleven characters are enough for the longest value, -2147483648. A minus in the wrong place
// passes the character test and is left to TryStrToInt.
std::optional<int> Number(std::string_view field) {
    int32_t value = 0;
    // Only what Join writes: decimal digits, a minus at most.
    if (field.empty() || field.size() > 11 || field.find_first_not_of("-0123456789") != std::string_view::npos ||
        !TryStrToInt(std::string(field), value))
        return std::nullopt;
    return value;
}

std::string Join(std::initializer_list<std::string> fields) {
    std::string line;
    for (const std::string& field : fields) {
        // The first field is the message's name and never empty, so line is empty only before it;
        // later empty fields still get their tab and keep their place.
        if (!line.empty())
            line += '\t';
        line += field;
    }
    return line + '\n';
}

}  // namespace

std::string EscapeField(std::string_view bytes) {
    std::string field;
    field.reserve(bytes.size());
    for (const char c : bytes) {
        // Unsigned, since a byte above 127 may be negative as a char and would then index kHex out
        // of range. '%' is 37, so 37 >> 4 is 2 and 37 & 15 is 5, which gives %25.
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '%' || IsControl(byte)) {
            field += '%';
            field += kHex[byte >> 4];
            field += kHex[byte & 15];
        } else {
            field += c;
        }
    }
    return field;
}

std::optional<std::string> UnescapeField(std::string_view field) {
    std::string bytes;
    bytes.reserve(field.size());
    for (size_t at = 0; at < field.size(); ++at) {
        if (IsControl(static_cast<unsigned char>(field[at])))
            return std::nullopt;
        if (field[at] != '%') {
            bytes += field[at];
            continue;
        }
        // Two digits must follow: '%4' has size 2, and 0 + 2 >= 2 refuses it.
        if (at + 2 >= field.size())
            return std::nullopt;
        const int high = HexDigit(field[at + 1]), low = HexDigit(field[at + 2]);
        if (high < 0 || low < 0)
            return std::nullopt;
        bytes += char(high * 16 + low);
        // Passes the two digits; the loop's own step passes the '%'.
        at += 2;
    }
    return bytes;
}

namespace {

// A line (with its break) and, when there is one, the thumbnail's field after the rest.
std::string WithThumbnail(const std::string& line, const std::string& thumbnail) {
    if (thumbnail.empty())
        return line;
    // The line's break is cut off and put back after the added field.
    return line.substr(0, line.size() - 1) + '\t' + EscapeField(thumbnail) + '\n';
}

// The thumbnail's field, taken off a message of `fields` fields without it: empty
// when there is none, nothing when it is one EscapeField does not make (or empty).
std::optional<std::string> TakeThumbnail(std::vector<std::string_view>& fields, size_t without) {
    // With 5 passed in, six fields lose their last one, while five or seven are left as they are;
    // the caller's count check then refuses the seven.
    if (fields.size() != without + 1)
        return std::string();
    const std::string_view field = fields.back();
    fields.pop_back();
    if (field.empty())
        return std::nullopt;
    return UnescapeField(field);
}

}  // namespace

std::string EncodeRequest(const Request& request) {
    const std::string line = Join({"page", std::to_string(request.line), std::to_string(request.delaySeconds),
                                   EscapeField(request.file), EscapeField(request.url)});
    return WithThumbnail(line, request.thumbnail);
}

std::optional<Request> DecodeRequest(std::string_view line) {
    std::vector<std::string_view> fields = Split(line);
    std::optional<std::string> thumbnail = TakeThumbnail(fields, 5);
    if (fields.size() != 5 || fields[0] != "page")
        return std::nullopt;
    const std::optional<int> number = Number(fields[1]), delay = Number(fields[2]);
    std::optional<std::string> file = UnescapeField(fields[3]), url = UnescapeField(fields[4]);
    if (!number || !delay || !file || !url || !thumbnail)
        return std::nullopt;
    return Request{*number, *delay, std::move(*file), std::move(*url), std::move(*thumbnail)};
}

std::string EncodeAnswer(const Answer& answer) {
    switch (answer.kind) {
    case Answer::Kind::Ready:
        return "ready\n";
    case Answer::Kind::Alive:
        return "alive\n";
    case Answer::Kind::Took:
        return Join({"took", std::to_string(answer.line)});
    case Answer::Kind::Done:
        break;
    }
    const Outcome& o = answer.outcome;
    return WithThumbnail(Join({"done", std::to_string(answer.line), std::to_string(o.code), std::to_string(o.status),
                               EscapeField(o.shown), std::to_string(o.width), std::to_string(o.height),
                               EscapeField(o.message)}),
                         o.thumbnail);
}

std::optional<Answer> DecodeAnswer(std::string_view line) {
    if (line == "ready")
        return Answer{Answer::Kind::Ready, 0, {}};
    if (line == "alive")
        return Answer{Answer::Kind::Alive, 0, {}};
    std::vector<std::string_view> fields = Split(line);
    if (fields.size() == 2 && fields[0] == "took") {
        const std::optional<int> number = Number(fields[1]);
        if (!number)
            return std::nullopt;
        return Answer{Answer::Kind::Took, *number, {}};
    }
    // Nine fields with a thumbnail, eight without: either way eight are left to check.
    std::optional<std::string> thumbnail = TakeThumbnail(fields, 8);
    if (fields.size() != 8 || fields[0] != "done")
        return std::nullopt;
    const std::optional<int> number = Number(fields[1]), code = Number(fields[2]), status = Number(fields[3]),
                             width = Number(fields[5]), height = Number(fields[6]);
    std::optional<std::string> shown = UnescapeField(fields[4]), message = UnescapeField(fields[7]);
    if (!number || !code || !status || !width || !height || !shown || !message || !thumbnail)
        return std::nullopt;
    return Answer{Answer::Kind::Done, *number,
                  Outcome{*code, *status, std::move(*shown), *width, *height, std::move(*message),
                          std::move(*thumbnail)}};
}

}  // namespace tarvelo::batch

#include "support/SplitCommandLine.h"

#include <cstddef>
#include <utility>

namespace tarvelo::test {
namespace {

// Unsigned, so that bytes >= 0x80 do not count as separators.
bool IsSeparator(char c) {
    const auto code = static_cast<unsigned char>(c);
    return code >= 1 && code <= 32;
}

class Tokenizer {
public:
    explicit Tokenizer(const std::string& text)
        : text_(text), end_(text.find('\0')) {
        if (end_ == std::string::npos) end_ = text.size();
    }

    // An empty result means the text is used up.
    std::string Next() {
        for (;;) {
            while (pos_ < end_ && IsSeparator(text_[pos_])) ++pos_;
            if (pos_ + 1 < end_ && text_[pos_] == '"' && text_[pos_ + 1] == '"')
                pos_ += 2;
            else
                break;
        }
        std::string token;
        while (pos_ < end_ && !IsSeparator(text_[pos_])) {
            if (text_[pos_] == '"') {
                ++pos_;
                while (pos_ < end_ && text_[pos_] != '"') token += text_[pos_++];
                if (pos_ < end_) ++pos_;  // closing quote; may be missing
            } else {
                token += text_[pos_++];
            }
        }
        return token;
    }

private:
    const std::string& text_;
    size_t end_;
    size_t pos_ = 0;
};

}  // namespace

std::vector<std::string> SplitCommandLine(const std::string& commandLine) {
    Tokenizer tokens(commandLine);
    std::vector<std::string> parameters;
    if (tokens.Next().empty()) return parameters;  // the program's own name
    for (std::string token = tokens.Next(); !token.empty(); token = tokens.Next())
        parameters.push_back(std::move(token));
    return parameters;
}

}  // namespace tarvelo::test

#include "common/CommandLine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/SplitCommandLine.h"

namespace tarvelo {
namespace {

using std::string_literals::operator""s;
using Strings = std::vector<std::string>;
using test::SplitCommandLine;

struct SplitCase {
    std::string line;
    Strings parameters;
};

TEST(SplitCommandLine, Tokens) {
    const std::vector<SplitCase> cases = {
        {"prog a b c", {"a", "b", "c"}},
        {"prog", {}},
        {"", {}},
        {"   ", {}},
        {"  prog   a  ", {"a"}},
        {"prog \"My Pictures\\x.bmp\"", {"My Pictures\\x.bmp"}},
        {"prog a\"b c\"d", {"ab cd"}},
        {"prog a\"\"b", {"ab"}},                      // inside a token "" is just empty
        {"prog \" 5\"", {" 5"}},
        {"prog \"a\tb\nc\"", {"a\tb\nc"}},           // quoted separators are kept
        {"\"C:\\Program Files\\p.exe\" x", {"x"}},   // quoted program name still skipped
        {"\"\" prog a", {"a"}},                      // "" before the program name too
        // separators: every code 1..32; DEL and bytes >= 0x80 are ordinary
        {"prog\ta\rb\nc\x01" "d\x1F" "e", {"a", "b", "c", "d", "e"}},
        {"prog a\x7F" "b", {"a\x7F" "b"}},
        {"prog \xA0 \xFF", {"\xA0", "\xFF"}},
        {"prog B\xC3\xBC" "cher \"Mes Images\\\xC3\xA9.bmp\"",
         {"B\xC3\xBC" "cher", "Mes Images\\\xC3\xA9.bmp"}},
        // a leading empty pair of quotes forms no parameter
        {"prog a \"\" b", {"a", "b"}},
        {"prog a \"\" b c", {"a", "b", "c"}},
        {"prog \"\"\"\" a", {"a"}},
        {"prog \"\"\" x\"", {" x"}},
        {"prog \"\"", {}},
        // an unclosed quote runs to the end of the text
        {"prog \"My Pictures", {"My Pictures"}},
        {"prog a\"b c", {"ab c"}},
        {"prog a \" ", {"a", " "}},
        // a lone quote as the last character is an empty token: the list ends
        {"prog a b c \"", {"a", "b", "c"}},
        {"prog \"\"\"", {}},
        // an embedded NUL ends the text, even inside quotes
        {"prog a\0b c"s, {"a"}},
        {"prog \"a\0b\" c"s, {"a"}},
        {"\0prog a"s, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.line));
        EXPECT_EQ(SplitCommandLine(c.line), c.parameters);
    }
}

TEST(ParametersFromArgv, SkipsProgramAndEmptyArguments) {
    const char* const argv[] = {"prog", "a", "", "My Pictures", " ", "\"q\"", "", nullptr};
    // Already split by the shell: spaces and quotes stay as they are.
    EXPECT_EQ(ParametersFromArgv(7, argv), (Strings{"a", "My Pictures", " ", "\"q\""}));
    EXPECT_EQ(ParametersFromArgv(1, argv), Strings{});
    EXPECT_EQ(ParametersFromArgv(0, argv), Strings{});
    EXPECT_EQ(ParametersFromArgv(0, nullptr), Strings{});
}

// What a command line asks for, as one text: "window", "usage" or
// "capture <file>|<url>|<delay>".
std::string Meaning(const CommandLine& commandLine) {
    switch (commandLine.mode) {
        case CommandLine::Mode::Window: return "window";
        case CommandLine::Mode::Usage: return "usage";
        case CommandLine::Mode::Capture:
            return "capture " + commandLine.fileName + "|" + commandLine.url + "|" + commandLine.delay;
    }
    return "?";
}

TEST(ParseCommandLine, TheCountOfParametersDecidesTheMode) {
    struct Case {
        std::vector<const char*> argv;
        std::string meaning;
        bool hasParameters;
    };
    const std::vector<Case> cases = {
        {{}, "window", false},
        {{"prog"}, "window", false},
        {{"prog", "", ""}, "window", false},  // empty ones are no parameters
        {{"prog", "out.bmp"}, "usage", true},
        {{"prog", "out.bmp", "http://h/"}, "usage", true},
        {{"prog", "out.bmp", "http://h/", "5", "x"}, "usage", true},
        {{"prog", "out.bmp", "http://h/", "5"}, "capture out.bmp|http://h/|5", true},
        {{"prog", "", "out.bmp", "", "http://h/", "5", ""}, "capture out.bmp|http://h/|5", true},
        // The delay is kept as typed: it is converted, or refused, when the run starts.
        {{"prog", "a b.bmp", "-reverse", " $A"}, "capture a b.bmp|-reverse| $A", true},
        {{"prog", "out.bmp", "http://h/", "abc"}, "capture out.bmp|http://h/|abc", true},
    };
    for (const Case& c : cases) {
        std::vector<const char*> argv = c.argv;
        argv.push_back(nullptr);
        std::string shown;
        for (const char* argument : c.argv) shown += "[" + std::string(argument) + "]";
        SCOPED_TRACE(shown);
        const CommandLine commandLine = ParseCommandLine(int(c.argv.size()), argv.data());
        EXPECT_EQ(Meaning(commandLine), c.meaning);
        EXPECT_EQ(commandLine.HasParameters(), c.hasParameters);
    }
}

}  // namespace
}  // namespace tarvelo

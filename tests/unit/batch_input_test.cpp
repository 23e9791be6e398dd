// The batch's list and command line, parsed without running anything.
#include <gtest/gtest.h>

#include "batch/BatchInput.h"
#include "common/Errors.h"

using namespace tarvelo;
using namespace tarvelo::batch;

namespace {

// Parses whole lists and command lines given as string literals and compares the resulting fields.
// A bad list line does not stop the parse: its page stays in the result with an error text, so the
// pages around it survive. A bad option ends its parse with an exception, whose type tells
// malformed text from a number out of range.
TEST(BatchListTest, LinesBecomePagesNamedByNumberOrName) {
    const std::vector<Page> pages = ParseList(
        "# comment\n"
        "\n"
        "   \t \n"
        "http://a/\r\n"
        "  http://b/  \n"
        "front\thttp://c/\n"
        "front\thttp://d/\n"
        ".\thttp://e/\n"
        "..\thttp://f/\n"
        "a/b\thttp://g/\n"
        "\thttp://h/\n"
        "nameonly\t\n"
        "   # indented comment\n"
        "http://last/");
    struct Expected {
        int line;
        std::string file, url;
        bool failed;
    };
    const std::vector<Expected> expected = {
        {4, "4.bmp", "http://a/", false},        {5, "5.bmp", "http://b/", false},
        {6, "front.bmp", "http://c/", false},    {7, "front.bmp", "http://d/", true},  // the name is taken
        {8, "..bmp", "http://e/", true},         {9, "...bmp", "http://f/", true},
        {10, "a/b.bmp", "http://g/", true},      {11, ".bmp", "http://h/", true},
        {12, "nameonly.bmp", "", true},          {14, "14.bmp", "http://last/", false},
    };
    // The loop below indexes expected by the page count, so a surplus page would read past its
    // end.
    ASSERT_EQ(pages.size(), expected.size());
    EXPECT_EQ(ParseList("http://a/\nname\thttp://b/", "png")[1].file, "name.png");
    for (size_t i = 0; i < pages.size(); ++i) {
        SCOPED_TRACE(expected[i].line);
        EXPECT_EQ(pages[i].line, expected[i].line);
        EXPECT_EQ(pages[i].file, expected[i].file);
        EXPECT_EQ(pages[i].url, expected[i].url);
        EXPECT_EQ(!pages[i].error.empty(), expected[i].failed) << pages[i].error;
    }
}

// Puts the program name in front, since ParseOptions takes the arguments as main gets them.
Options Parse(std::vector<const char*> args) {
    args.insert(args.begin(), "tarvelo-batch");
    return ParseOptions(int(args.size()), args.data());
}

TEST(BatchOptionsTest, OptionsInTheirFormsBeforeTheOperands) {
    const Options a = Parse({"-d", "$A", "--jobs=3", "-rrep.tsv", "out", "list"});
    EXPECT_EQ(a.delaySeconds, 10);  // tarvelo's hexadecimal delay
    EXPECT_EQ(a.jobs, 3);
    EXPECT_EQ(a.report, "rep.tsv");
    EXPECT_EQ(a.outDir, "out");
    EXPECT_EQ(a.list, "list");
    // After "--" and after the first operand, a dash is an operand's.
    const Options b = Parse({"--", "-out"});
    EXPECT_EQ(b.outDir, "-out");
    EXPECT_EQ(b.list, "");
    // Here out is the directory and -j the list, which leaves 2 as one operand too many.
    EXPECT_THROW(Parse({"out", "-j", "2"}), EConvertError);
    EXPECT_EQ(Parse({"-h"}).mode, Options::Mode::Help);
    EXPECT_THROW(Parse({"--help=yes"}), EConvertError);
    EXPECT_THROW(Parse({"--jobs", "257", "out"}), ERangeError);
    EXPECT_EQ(Parse({"--format=PNG", "out"}).format, tarvelo::PictureFormat::Png);
    EXPECT_EQ(Parse({"-f", "bmp", "out"}).format, tarvelo::PictureFormat::Bmp);
    EXPECT_FALSE(Parse({"out"}).format);
    EXPECT_THROW(Parse({"--format=gif", "out"}), EConvertError);
    EXPECT_THROW(Parse({"--format=", "out"}), EConvertError);
    EXPECT_GE(DefaultJobs(), 1);
}

}  // namespace

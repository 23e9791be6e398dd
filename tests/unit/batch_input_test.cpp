// The batch's list and command line, parsed without running anything.
#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>

#include "batch/BatchInput.h"
#include "batch/Protocol.h"
#include "common/Errors.h"
#include "support/ThrowsWithMessage.h"

using namespace tarvelo;
using namespace tarvelo::batch;

namespace {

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
    ASSERT_EQ(pages.size(), expected.size());
    // The format given sets the extension; without one, as above, names end in .bmp.
    EXPECT_EQ(ParseList("http://a/\nname\thttp://b/", "png")[1].file, "name.png");
    for (size_t i = 0; i < pages.size(); ++i) {
        SCOPED_TRACE(expected[i].line);
        EXPECT_EQ(pages[i].line, expected[i].line);
        EXPECT_EQ(pages[i].file, expected[i].file);
        EXPECT_EQ(pages[i].url, expected[i].url);
        // Only whether a line failed is compared here; the wording is printed when the check does
        // not hold.
        EXPECT_EQ(!pages[i].error.empty(), expected[i].failed) << pages[i].error;
    }
}

// Puts a program name in front, as in a real argv, so that the parser's first argument is args[1].
// The vector is taken by value, and the insertion stays local to the call.
Options Parse(std::vector<const char*> args) {
    args.insert(args.begin(), "tarvelo-batch");
    return ParseOptions(int(args.size()), args.data());
}

TEST(BatchOptionsTest, OptionsInTheirFormsBeforeTheOperands) {
    // One call holds the three ways to give a value: as the next argument, after "=", and joined
    // to the short letter. The two operands that follow fill outDir and then list.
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
    // After the operand "out", "-j" no longer sets the jobs: it counts as an operand itself, and
    // the call throws.
    EXPECT_THROW(Parse({"out", "-j", "2"}), EConvertError);
    EXPECT_EQ(Parse({"-h"}).mode, Options::Mode::Help);
    EXPECT_THROW(Parse({"--help=yes"}), EConvertError);
    EXPECT_THROW(Parse({"--jobs", "257", "out"}), ERangeError);
    EXPECT_EQ(Parse({"--format=PNG", "out"}).format, tarvelo::PictureFormat::Png);
    EXPECT_EQ(Parse({"-f", "bmp", "out"}).format, tarvelo::PictureFormat::Bmp);
    // Without the option the format stays unset, which lets a caller tell "not asked for" from a
    // chosen bmp. Quality, cookies and userAgent below are left unset in the same way.
    EXPECT_FALSE(Parse({"out"}).format);
    EXPECT_THROW(Parse({"--format=gif", "out"}), EConvertError);
    EXPECT_THROW(Parse({"--format=", "out"}), EConvertError);
    EXPECT_TRUE(Parse({"--gallery", "out"}).gallery);
    EXPECT_FALSE(Parse({"out"}).gallery);
    EXPECT_THROW(Parse({"--gallery=yes", "out"}), EConvertError);
    EXPECT_EQ(Parse({"-f", "JPG", "out"}).format, tarvelo::PictureFormat::Jpeg);
    EXPECT_EQ(Parse({"--quality=1", "out"}).quality, 1);
    EXPECT_EQ(Parse({"-q", "100", "out"}).quality, 100);
    EXPECT_FALSE(Parse({"out"}).quality);
    // 0 and 101 lie just outside the range whose ends, 1 and 100, pass above. Text and an empty
    // value get the same ERangeError as a number out of range, with the value quoted as it was
    // given.
    for (const char* bad : {"0", "101", "x", ""}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW_MSG(Parse({"--quality", bad, "out"}), ERangeError,
                         std::string("--quality must be a whole number from 1 to 100; '") + bad + "' is not");
    }
    EXPECT_GE(DefaultJobs(), 1);
}

// The options for what each page's requests carry: a header is checked as it is given.
TEST(BatchOptionsTest, CookiesHeadersAndUserAgent) {
    const Options a = Parse({"--cookies", "c.txt", "--header", "X-A: 1", "--header=Authorization: Bearer t",
                             "--user-agent=Bot/1.0", "out"});
    EXPECT_EQ(a.cookies, "c.txt");
    // --header may be repeated: each use adds one entry, in the order given, where a second use of
    // one header's name is refused.
    EXPECT_EQ(a.headers, (std::vector<std::string>{"X-A: 1", "Authorization: Bearer t"}));
    EXPECT_EQ(a.userAgent, "Bot/1.0");
    const Options none = Parse({"out"});
    EXPECT_FALSE(none.cookies);
    EXPECT_TRUE(none.headers.empty());
    EXPECT_FALSE(none.userAgent);
    EXPECT_THROW_MSG(Parse({"--header", "Host: x", "out"}), EConvertError,
                     "option --header: the browser sets Host itself, and another would break the request");
    // Header names are compared without regard to case, so x-a repeats X-A, and the message spells
    // the name as in the second use.
    EXPECT_THROW_MSG(Parse({"--header", "X-A: 1", "--header", "x-a: 2", "out"}), EConvertError,
                     "option --header: x-a is given twice");
    // The whole message is compared, so it names the header but holds nothing of its value, which
    // may be a password or token.
    EXPECT_THROW_MSG(Parse({"--header", "X-A: SEC\nRET", "out"}), EConvertError,
                     "option --header: the value of X-A holds a line break");
}

}  // namespace

namespace {

// What a line that cannot be captured says, and that nothing of it is cut short.
TEST(BatchListTest, ControlCharactersAndOverlongLinesFailTheirLineAlone) {
    using namespace std::string_literals;
    const std::string longAddress = "http://a/" + std::string(kMaxAddress, 'x');
    const struct {
        std::string line;
        std::string error;  // empty: captured
        std::string file;
    } cases[] = {
        {"a\0x\thttp://a/"s, "the name holds the control character \\x00 (NUL) at byte 2 of the line", "a\0x.bmp"s},
        {"http://a/\0b"s, "the address holds the control character \\x00 (NUL) at byte 10 of the line", "1.bmp"},
        {"n\thttp://a/\x1b[2J", "the address holds the control character \\x1b (ESC) at byte 12 of the line", "n.bmp"},
        {"n\thttp://a/\tmore", "the address holds the control character \\x09 (TAB) at byte 12 of the line", "n.bmp"},
        {"http://a/\bb\r", "the address holds the control character \\x08 (BS) at byte 10 of the line", "1.bmp"},
        {"http://a/\x7f", "the address holds the control character \\x7f (DEL) at byte 10 of the line", "1.bmp"},
        // Blanks around the line are no part of it, a CR before its end included.
        {"  n\t http://a/ \r", "", "n.bmp"},
        {longAddress, "the address is longer than the 2 MiB a browser loads", "1.bmp"},
        {longAddress.substr(0, kMaxAddress), "", "1.bmp"},
        {"n\t" + longAddress + std::string(kMaxLine / 2, 'y'), "the address is longer than the 2 MiB a browser loads", "1.bmp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        // A good line follows each case, to show that the failure before it neither swallows the
        // next line nor shifts its number.
        const std::vector<Page> pages = ParseList(c.line + "\nhttp://next/\n");
        ASSERT_EQ(pages.size(), 2u);
        EXPECT_EQ(pages[0].error, c.error);
        EXPECT_EQ(pages[0].file, c.file);
        EXPECT_EQ(pages[1].error, "");
        EXPECT_EQ(pages[1].line, 2);
    }
}

// The list is split into pages as its bytes arrive, whatever the pieces, and a
// line that runs on without end stops the reading, the pages before it kept.
TEST(BatchListTest, PiecesMakeTheSamePagesAndEndlessLinesStopTheList) {
    const std::string text = "http://a/\n# c\nname\thttp://b/\n\nhttp://c/";
    ListParser whole;
    std::vector<Page> all;
    whole.Feed(text, all);
    // The text's last line has no line break, so its page comes out only when Finish says that no
    // more bytes follow.
    whole.Finish(all);
    ListParser bytewise;
    std::vector<Page> pieces;
    // Each view points at the loop's own copy of one character, gone by the next turn, so the
    // parser has to keep the bytes of an unfinished line itself.
    for (const char c : text) bytewise.Feed(std::string_view(&c, 1), pieces);
    EXPECT_EQ(pieces.size(), 2u);  // the last line has no end yet
    bytewise.Finish(pieces);
    ASSERT_EQ(pieces.size(), all.size());
    for (size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(pieces[i].line, all[i].line);
        EXPECT_EQ(pieces[i].url, all[i].url);
    }

    // Line numbers from a shard's first line on.
    ListParser shard("png", 1001);
    std::vector<Page> numbered;
    shard.Feed("http://a/\n\nhttp://b/\n", numbered);
    ASSERT_EQ(numbered.size(), 2u);
    EXPECT_EQ(numbered[1].line, 1003);
    EXPECT_EQ(numbered[1].file, "1003.png");

    ListParser endless;
    std::vector<Page> before;
    endless.Feed("http://a/\n", before);
    const std::string zeros(1 << 20, '\0');
    // Feeds 1 MiB at a time until the parser reports that it stopped. The bound on fed allows one
    // piece past kMaxLine and then ends the loop, so a parser that never stops fails the check
    // below instead of hanging the test.
    for (size_t fed = 0; fed <= kMaxLine && endless.Stopped().empty(); fed += zeros.size())
        endless.Feed(zeros, before);
    EXPECT_EQ(endless.Stopped(), "line 2 runs on for more than 64 MiB without a line break: the list is no text, "
                                 "and is read no further");
    // Once stopped, the parser ignores even a line break and a good address, and Finish adds no
    // page for the broken line.
    endless.Feed("\nhttp://b/\n", before);
    endless.Finish(before);
    ASSERT_EQ(before.size(), 1u);
    EXPECT_EQ(before[0].url, "http://a/");
}

TEST(BatchProtocolTest, AnyBytesGoWholeBetweenBatchAndWorker) {
    using namespace std::string_literals;
    // Holds the bytes that could break a message of tab-separated fields on one line: tab, line
    // feed, carriage return and NUL, besides bytes that are not UTF-8. The "%41" must come back as
    // those three characters, not as "A", so the percent sign has to be escaped too.
    const std::string awkward = "dir\twith\nbreaks\r%41\0nul\x1b\\ and \xff\xfe"s;
    // With a thumbnail and without one, which adds no field.
    for (const std::string& thumbnail : {std::string(), awkward + "/7.thumb.png"}) {
        SCOPED_TRACE(thumbnail);
        const Request request{7, 3, awkward + "/7.bmp", "http://a/?q=%20" + awkward, thumbnail};
        const std::string line = EncodeRequest(request);
        EXPECT_EQ(line.find('\n'), line.size() - 1);
        // Five fields without a thumbnail make 4 tabs, six with one make 5. A tab left raw in a
        // value would raise the count.
        EXPECT_EQ(std::count(line.begin(), line.end(), '\t'), thumbnail.empty() ? 4 : 5);
        // The encoder ends its line with a line feed, while the decoder expects the line without
        // it.
        EXPECT_EQ(DecodeRequest(line.substr(0, line.size() - 1)), request);
        const Answer done{Answer::Kind::Done, 7, Outcome{2, 404, awkward, 800, 600, "said\t" + awkward, thumbnail}};
        const std::string answer = EncodeAnswer(done);
        EXPECT_EQ(answer.find('\n'), answer.size() - 1);
        EXPECT_EQ(std::count(answer.begin(), answer.end(), '\t'), thumbnail.empty() ? 7 : 8);
        EXPECT_EQ(DecodeAnswer(answer.substr(0, answer.size() - 1)), done);
    }
    EXPECT_EQ(DecodeAnswer("ready")->kind, Answer::Kind::Ready);
    EXPECT_EQ(DecodeAnswer("alive")->kind, Answer::Kind::Alive);
    const Answer took{Answer::Kind::Took, 12, {}};
    EXPECT_EQ(DecodeAnswer(EncodeAnswer(took).substr(0, EncodeAnswer(took).size() - 1)), took);
    // Wrong in turn by missing fields, a number that is none, and escapes cut short or not
    // hexadecimal. A last field that is there but empty is refused as well, since a message
    // without a thumbnail leaves the field out.
    for (const char* wrong : {"", "done\t1", "page\tx\t0\ta\tb", "done\t1\t0\t0\t%4\t0\t0\tm", "done\t1\t0\t0\t%zz\t0\t0\tm",
                              "done\t1\t0\t0\tu\t0\t0\tm\t", "done\t1\t0\t0\tu\t0\t0\tm\t%z", "page\t1\t0\ta\tb\t"}) {
        SCOPED_TRACE(wrong);
        EXPECT_FALSE(DecodeAnswer(wrong));
        EXPECT_FALSE(DecodeRequest(wrong));
    }
}

// The default follows the processors this process may use, as a cluster's job
// allocates them, not all the machine has.
TEST(BatchOptionsTest, DefaultJobsAreFourFifthsOfTheUsableProcessors) {
    // The set is kept to choose processors from and to put back at the end, as the narrowed one
    // would otherwise hold for tests that run later in this process.
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    const struct {
        // Four fifths of 1, 2 and 5 are 0.8, 1.6 and 4, which give 1, 2 and 4 jobs: neither
        // fraction is rounded down, and one processor still gets a job.
        int processors, jobs;
    } cases[] = {{1, 1}, {2, 2}, {5, 4}};
    for (const auto& c : cases) {
        // Besides skipping what this machine cannot show, this lets the loop below end: it runs
        // until it has found enough usable processors.
        if (CPU_COUNT(&all) < c.processors)
            continue;
        cpu_set_t some;
        CPU_ZERO(&some);
        // The usable processors may have any numbers, with gaps, so the loop tests each number and
        // counts only those in the set.
        for (int cpu = 0, given = 0; given < c.processors; ++cpu)
            if (CPU_ISSET(cpu, &all)) {
                CPU_SET(cpu, &some);
                ++given;
            }
        ASSERT_EQ(sched_setaffinity(0, sizeof some, &some), 0);
        EXPECT_EQ(DefaultJobs(), c.jobs) << c.processors << " processors";
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
}

// Zero is a valid first number and -1 is not. As with --quality, text that is no number throws
// ERangeError.
TEST(BatchOptionsTest, NumberFrom) {
    EXPECT_EQ(Parse({"out"}).numberFrom, 1);
    EXPECT_EQ(Parse({"--number-from", "1001", "out"}).numberFrom, 1001);
    EXPECT_EQ(Parse({"-n0", "out"}).numberFrom, 0);
    EXPECT_THROW(Parse({"--number-from=-1", "out"}), ERangeError);
    EXPECT_THROW(Parse({"--number-from=x", "out"}), ERangeError);
}

}  // namespace

// tarvelo-batch, run as a user runs it without a display: its pictures against
// single tarvelo runs, its report, and what a signal or a dying worker leaves.
#include <gtest/gtest.h>


#include <algorithm>
#include <csignal>
#include <sys/stat.h>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/TarveloTest.h"

using namespace tarvelo::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The report's rows by line number, after its line of column names.
struct ReportLine {
    int code = -1;
    std::string file, url, status, finalUrl, width, height, seconds, message;
};

constexpr const char* kReportHeader = "line\tcode\tfile\turl\tstatus\tfinal_url\twidth\theight\tseconds\tmessage";

std::map<int, ReportLine> ParseReport(const std::string& text) {
    std::map<int, ReportLine> lines;
    std::istringstream in(text);
    std::string header;
    std::getline(in, header);
    EXPECT_EQ(header, kReportHeader);
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> f;
        std::istringstream cells(line + "\t");
        for (std::string cell; std::getline(cells, cell, '\t');) f.push_back(cell);
        EXPECT_EQ(f.size(), 10u) << "report line: " << line;
        if (f.size() == 10)
            lines[std::stoi(f[0])] = {std::stoi(f[1]), f[2], f[3], f[4], f[5], f[6], f[7], f[8], f[9]};
    }
    return lines;
}

pid_t ParentOf(pid_t pid) {
    const std::string stat = ReadProcFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t parent = -1;
    rest >> state >> parent;
    return parent;
}

class BatchTest : public TarveloTest {
protected:
    BatchTest() { fs::create_directory(OutDir()); }
    std::string OutDir() const { return File("out"); }

    RunResult Batch(std::vector<std::string> args, RunOptions options = {}) {
        if (options.cwd.empty()) options.cwd = scratch_.Path();
        if (options.tmpDir.empty()) options.tmpDir = TmpDir();
        RunResult result = RunProgram(TARVELO_BATCH_BINARY, std::move(args), options);
        EXPECT_TRUE(NothingLeftBehind(options.tmpDir));
        return result;
    }

    // Pages that stay in their delay long enough to be interrupted.
    std::string SlowList(int pages) {
        std::string list;
        for (int i = 0; i < pages; ++i) list += server_.Url("/small.html") + "\n";
        WriteFile(File("list"), list);
        return File("list");
    }
};

TEST_F(BatchTest, PicturesAreTarvelosAndEachFailureIsItsPagesAlone) {
    HttpResponse cutShort;
    cutShort.body = "<!doctype html><body style='background:#0f0'><p>" + std::string(200000, 'x') + "</p></body>";
    cutShort.stallAfter = 20000;
    cutShort.cut = HttpResponse::Cut::close;
    server_.Route("/closed-early", cutShort);
    const std::string closed = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/";
    // Line numbers count every line: comments and blank lines too.
    const std::string list = "# pages of the fixtures\n"
                             + server_.Url("/small.html") + "\n"                       // 2
                             + "\n"                                                     // 3
                             + "blocks\t" + server_.Url("/blocks.html") + "\n"        // 4
                             + "  # an indented comment\n"                             // 5
                             + closed + "\n"                                            // 6
                             + server_.Url("/closed-early") + "\n"                    // 7
                             + server_.Url("/robustness/huge.html") + "\r\n"          // 8
                             + "wide\t" + server_.Url("/wide.html") + "\n"            // 9
                             + "./up\t" + server_.Url("/small.html") + "\n"           // 10
                             + "..\t" + server_.Url("/small.html") + "\n"             // 11
                             + "blocks\t" + server_.Url("/small.html") + "\n";        // 12, a name taken
    WriteFile(File("list"), list);
    const RunResult result = Batch({"--jobs", "3", "out", "list"});
    EXPECT_EQ(result.exitCode, 2) << result.Describe();
    const std::map<int, ReportLine> report = ParseReport(result.out);
    EXPECT_EQ(report.size(), 9u) << result.out;

    struct Good {
        int line;
        std::string name, url;
    };
    const std::vector<Good> good = {{2, "2.bmp", server_.Url("/small.html")},
                                    {4, "blocks.bmp", server_.Url("/blocks.html")},
                                    {9, "wide.bmp", server_.Url("/wide.html")}};
    std::vector<std::string> written;
    for (const Good& g : good) {
        SCOPED_TRACE(g.url);
        ASSERT_TRUE(report.count(g.line));
        const ReportLine& line = report.at(g.line);
        EXPECT_EQ(line.code, 0);
        EXPECT_EQ(line.file, "out/" + g.name);
        EXPECT_EQ(line.url, g.url);
        EXPECT_EQ(line.message, "");
        EXPECT_EQ(line.status, "200");
        EXPECT_EQ(line.finalUrl, g.url);
        EXPECT_FALSE(line.seconds.empty());
        // The single run's picture, byte for byte.
        const RunResult single = Run({"single.bmp", g.url, "0"});
        ASSERT_EQ(single.exitCode, 0) << single.Describe();
        EXPECT_TRUE(ReadFile(File("single.bmp")) == ReadFile(File("out/" + g.name))) << g.name << " differs";
        BmpPicture picture;
        ASSERT_TRUE(LoadBmp(File("single.bmp"), picture));
        EXPECT_EQ(line.width, std::to_string(picture.Width()));
        EXPECT_EQ(line.height, std::to_string(picture.Height()));
        written.push_back(g.name);
    }
    // A failed page has tarvelo's exit code and message.
    for (const int n : {6, 7, 8}) {
        SCOPED_TRACE(n);
        ASSERT_TRUE(report.count(n));
        const ReportLine& line = report.at(n);
        const RunResult single = Run({"single.bmp", line.url, "0"});
        EXPECT_EQ(line.code, single.exitCode);
        EXPECT_EQ(line.code, 2);
        EXPECT_EQ(line.file, "out/" + std::to_string(n) + ".bmp");
        std::string said = single.err;
        std::replace(said.begin(), said.end(), '\n', ' ');
        while (!said.empty() && said.back() == ' ') said.pop_back();
        EXPECT_EQ(line.message, said);
    }
    for (const int n : {10, 11, 12}) {
        SCOPED_TRACE(n);
        ASSERT_TRUE(report.count(n));
        EXPECT_EQ(report.at(n).code, 2);
        EXPECT_NE(report.at(n).message, "");
    }
    EXPECT_TRUE(Contains(report.at(12).message, "line 4")) << report.at(12).message;
    std::sort(written.begin(), written.end());
    EXPECT_EQ(EntriesOf(OutDir()), written);
    EXPECT_FALSE(Exists(File("up.bmp")));
}

// Each page in a browser context of its own, also in one browser: the second page
// asks for the style sheet again, though it may be kept for an hour, and its link to
// the first page is not drawn as visited.
TEST_F(BatchTest, EachPageIsARunOfItsOwnInOneBrowser) {
    HttpResponse style;
    style.contentType = "text/css";
    style.body = "body { margin: 0 } a { display: block; height: 100px; background-color: rgb(0, 0, 255) }"
                 " a:visited { background-color: rgb(255, 0, 0) }";
    style.headers = {{"Cache-Control", "public, max-age=3600"}};
    server_.Route("/style.css", style);
    HttpResponse page;
    page.body = "<!doctype html><link rel=stylesheet href=/style.css><a href=\"" + server_.Url("/first.html") +
                "\">first</a>";
    server_.Route("/second.html", page);
    // A cookie of the first page's site, which the second page must not bring back.
    page.headers = {{"Set-Cookie", "visited=1; Max-Age=3600; Path=/"}};
    server_.Route("/first.html", page);
    WriteFile(File("list"), server_.Url("/first.html") + "\n" + server_.Url("/second.html") + "\n");
    // The list on standard input.
    const RunResult result =
        RunProgram("sh", {"-c", "exec \"$0\" --jobs 1 out < list", TARVELO_BATCH_BINARY}, Options());
    EXPECT_TRUE(NothingLeftBehind(TmpDir()));
    ASSERT_EQ(result.exitCode, 0) << result.Describe();
    const std::vector<std::string> asked = server_.Requests();
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "/style.css"), 2);
    // One page at a time: what is asked from the second page's request on is the second's.
    const std::vector<std::string> heads = server_.RequestHeads();
    const auto secondAsked = std::find(asked.begin(), asked.end(), "/second.html");
    ASSERT_NE(secondAsked, asked.end());
    for (size_t i = size_t(secondAsked - asked.begin()); i < heads.size(); ++i)
        EXPECT_EQ(heads[i].find("visited=1"), std::string::npos) << heads[i];
    EXPECT_EQ(EntriesOf(OutDir()), (std::vector<std::string>{"1.bmp", "2.bmp"}));
    BmpPicture second;
    ASSERT_TRUE(LoadBmp(File("out/2.bmp"), second));
    EXPECT_EQ(second.At(400, 90), kBlue);
}

// The format of every picture: the option, else TARVELO_FORMAT, as tarvelo reads it,
// and so a JPEG's quality; a value that is none stops the batch before it starts.
TEST_F(BatchTest, PicturesAreInTheFormatAskedFor) {
    const std::string page = "file://" TARVELO_FIXTURES "/small.html";
    WriteFile(File("list"), page + "\n");
    // What tarvelo writes at quality 10: the batch's JPEGs below are asked for that.
    const RunOptions low = [&] {
        RunOptions options = Options();
        options.env.push_back({"TARVELO_QUALITY", "10"});
        return options;
    }();
    ASSERT_EQ(Run({"q10.jpg", page, "0"}, low).exitCode, 0);
    const std::string q10 = ReadFile(File("q10.jpg"));
    const struct {
        const char* what;
        std::vector<std::string> args;
        std::vector<std::pair<std::string, std::string>> env;
        std::vector<std::string> written;  // nothing: refused, exit 1
        const char* refusal;
    } cases[] = {
        {"the option", {"--format", "png"}, {}, {"1.png"}, nullptr},
        {"the variable", {}, {{"TARVELO_FORMAT", "png"}}, {"1.png"}, nullptr},
        {"the option over the variable", {"--format=bmp"}, {{"TARVELO_FORMAT", "png"}}, {"1.bmp"}, nullptr},
        {"jpeg and its quality by the options", {"--format", "jpeg", "--quality", "10"}, {}, {"1.jpg"}, nullptr},
        {"jpg and its quality by the variables", {}, {{"TARVELO_FORMAT", "jpg"}, {"TARVELO_QUALITY", "10"}},
         {"1.jpg"}, nullptr},
        {"a variable that is no format", {}, {{"TARVELO_FORMAT", "gif"}}, {}, "TARVELO_FORMAT is 'gif'"},
        {"a quality that is none", {"--format=jpeg", "-q", "0"}, {}, {},
         "--quality must be a whole number from 1 to 100; '0' is not"},
        {"a variable that is no quality", {}, {{"TARVELO_QUALITY", "101"}}, {}, "TARVELO_QUALITY is '101'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(OutDir());
        fs::create_directories(OutDir());
        RunOptions options = Options();
        options.env = c.env;
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {OutDir(), File("list")});
        const RunResult result = RunProgram(TARVELO_BATCH_BINARY, args, options);
        EXPECT_EQ(EntriesOf(OutDir()), c.written);
        if (c.written.empty()) {
            EXPECT_EQ(result.exitCode, 1) << result.Describe();
            EXPECT_TRUE(Contains(result.err, c.refusal)) << result.Describe();
            continue;
        }
        EXPECT_EQ(result.exitCode, 0) << result.Describe();
        // Its bytes are of the format its name says, as tarvelo would write that name.
        const std::string extension = c.written[0].substr(2);
        const std::string written = ReadFile(OutDir() + "/" + c.written[0]);
        if (extension == "jpg") {
            EXPECT_TRUE(written == q10) << "not tarvelo's JPEG at quality 10";
            continue;
        }
        const std::string magic = extension == "png" ? "\x89PNG" : "BM";
        EXPECT_EQ(written.substr(0, magic.size()), magic);
    }
}

TEST_F(BatchTest, SignalToTheGroupLeavesOnlyWholePicturesAndNoProcess) {
    const std::string list = SlowList(6);
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        fs::remove_all(OutDir());
        fs::create_directory(OutDir());
        server_.ClearRequests();
        ChildProcess batch(TARVELO_BATCH_BINARY, {"--jobs", "2", "--delay", "3", "out", list}, Options());
        // Both workers are in their delay, with their files to come.
        ASSERT_TRUE(server_.WaitForRequest("/small.html", 30000, 2)) << batch.Output();
        std::this_thread::sleep_for(500ms);
        ::kill(-batch.Pid(), signal);
        const RunResult result = batch.Wait();
        EXPECT_EQ(result.exitCode, 128 + signal) << result.Describe();
        EXPECT_EQ(EntriesOf(OutDir()), std::vector<std::string>{});
        EXPECT_TRUE(NothingLeftBehind(TmpDir()));
    }
}

// A worker or a browser killed in the middle of its page: that page fails, the
// others are written, a new worker or browser takes the rest.
TEST_F(BatchTest, KilledWorkerOrBrowserFailsOnlyItsPage) {
    const std::string list = SlowList(4);
    for (const bool worker : {true, false}) {
        SCOPED_TRACE(worker ? "worker" : "browser");
        fs::remove_all(OutDir());
        fs::create_directory(OutDir());
        server_.ClearRequests();
        ChildProcess batch(TARVELO_BATCH_BINARY, {"--jobs", "1", "--delay", "2", "out", list}, Options());
        ASSERT_TRUE(server_.WaitForRequest("/small.html", 30000, 1)) << batch.Output();
        const pid_t browser = MainBrowserOf(TmpDir());
        ASSERT_GT(browser, 0);
        ::kill(worker ? ParentOf(browser) : browser, SIGKILL);
        const RunResult result = batch.Wait();
        EXPECT_EQ(result.exitCode, 2) << result.Describe();
        const std::map<int, ReportLine> report = ParseReport(result.out);
        ASSERT_EQ(report.size(), 4u) << result.out;
        EXPECT_EQ(report.at(1).code, 2);
        EXPECT_NE(report.at(1).message, "");
        for (const int n : {2, 3, 4}) EXPECT_EQ(report.at(n).code, 0) << n << ": " << report.at(n).message;
        EXPECT_EQ(EntriesOf(OutDir()), (std::vector<std::string>{"2.bmp", "3.bmp", "4.bmp"}));
        EXPECT_TRUE(NothingLeftBehind(TmpDir(), false));
    }
}

TEST_F(BatchTest, HelpVersionAndBadCommandLines) {
    const RunResult help = Batch({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_TRUE(Contains(help.out, "Usage: tarvelo-batch [OPTION]... OUTDIR [LIST]")) << help.out;
    EXPECT_FALSE(Contains(help.out, "--worker"));
    const RunResult version = Batch({"--version"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_TRUE(Contains(version.out, "tarvelo-batch (Tarvelo) ")) << version.out;

    WriteFile(File("list"), server_.Url("/small.html") + "\n");
    WriteFile(File("afile"), "");
    struct Case {
        std::vector<std::string> args;
        std::string said;
    };
    const std::vector<Case> cases = {
        {{}, "OUTDIR is missing"},
        {{"--bogus", "out"}, "unknown option --bogus"},
        {{"--jobs", "0", "out", "list"}, "--jobs must be a whole number from 1"},
        {{"-jx", "out", "list"}, "'x' is not"},
        {{"--delay", "-1", "out", "list"}, "The delay must be between 0 and 2147483 seconds; -1 is not"},
        {{"--delay=abc", "out", "list"}, "'abc' is not a valid integer value"},
        {{"--delay"}, "option --delay needs a value"},
        {{"out", "list", "more"}, "too many operands"},
        {{"afile", "list"}, "OUTDIR 'afile' is not a folder"},
        {{"afile/sub", "list"}, "OUTDIR 'afile/sub' is not a folder"},
        // A missing folder is made only once the batch can start.
        {{"new", "missing-list"}, "cannot read the list 'missing-list': No such file or directory"},
        {{"out", "missing-list"}, "cannot read the list 'missing-list': No such file or directory"},
        {{"out", "out"}, "cannot read the list 'out': Is a directory"},
        {{"--number-from", "-3", "out", "list"}, "--number-from must be a whole number from 0"},
        // Options come before the operands.
        {{"out", "list", "--jobs", "2"}, "too many operands"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.said);
        const RunResult result = Batch(c.args);
        EXPECT_EQ(result.exitCode, 1) << result.Describe();
        EXPECT_TRUE(Contains(result.err, c.said)) << result.err;
        EXPECT_EQ(result.out, "");
    }
    EXPECT_EQ(EntriesOf(OutDir()), std::vector<std::string>{});
    // Without a browser nothing starts.
    RunOptions noBrowser;
    noBrowser.env = {{"CHROME_PATH", File("no-such-browser")}};
    const RunResult none = Batch({"out", "list"}, noBrowser);
    EXPECT_EQ(none.exitCode, 1) << none.Describe();
    EXPECT_TRUE(Contains(none.err, "no browser")) << none.err;
    EXPECT_FALSE(Exists(File("new")));
}

// The output folder, its parents too, is made where it is not there yet; one that
// cannot be made is named with the reason.
TEST_F(BatchTest, MissingOutputFolderIsMade) {
    WriteFile(File("list"), server_.Url("/small.html") + "\n");
    const RunResult made = Batch({"shots/today", "list"});
    EXPECT_EQ(made.exitCode, 0) << made.Describe();
    EXPECT_TRUE(Exists(File("shots/today/1.bmp")));
    // Not even root makes a folder in /sys; the reason is the system's.
    const RunResult refused = Batch({"/sys/tarvelo-shots", "list"});
    EXPECT_EQ(refused.exitCode, 1) << refused.Describe();
    EXPECT_TRUE(Contains(refused.err, "cannot make OUTDIR '/sys/tarvelo-shots': ")) << refused.err;
    EXPECT_FALSE(Contains(refused.err, "': \n")) << refused.err;
}

// Whatever bytes a folder, a name or an address holds, nothing is cut short, no
// picture takes another's place, and nothing raw reaches the report.
TEST_F(BatchTest, AnyBytesInFolderNamesAndAddressesAreCarriedWholeOrFailTheirLine) {
    using namespace std::string_literals;
    const std::string small = server_.Url("/small.html");
    const std::string list = small + "\n"                                   // 1
                             + "a\0x\t"s + small + "\n"                   // 2
                             + "a\0y\t"s + small + "\n"                   // 3
                             + small + "?\x1b[2J\n"                        // 4
                             + "http://127.0.0.1/" + std::string(4 << 20, 'x') + "\n"  // 5
                             + "a\t" + small + "\n";                       // 6
    WriteFile(File("list"), list);
    const std::string folder = "o\tu\nt";
    const RunResult result = Batch({"--jobs", "2", folder, "list"});
    EXPECT_EQ(result.exitCode, 2) << result.Describe();
    EXPECT_EQ(result.out.find('\x1b'), std::string::npos);
    EXPECT_EQ(result.err.find('\x1b'), std::string::npos);
    const std::map<int, ReportLine> report = ParseReport(result.out);
    ASSERT_EQ(report.size(), 6u) << result.out;
    EXPECT_EQ(report.at(1).code, 0) << report.at(1).message;
    EXPECT_EQ(report.at(1).file, "o\\x09u\\x0at/1.bmp");
    EXPECT_EQ(report.at(6).code, 0) << report.at(6).message;
    const struct {
        int line;
        std::string message;
    } failed[] = {
        {2, "the name holds the control character \\x00 (NUL) at byte 2 of the line"},
        {3, "the name holds the control character \\x00 (NUL) at byte 2 of the line"},
        {4, "the address holds the control character \\x1b (ESC) at byte " + std::to_string(small.size() + 2) +
                " of the line"},
        {5, "the address is longer than the 2 MiB a browser loads"},
    };
    for (const auto& f : failed) {
        SCOPED_TRACE(f.line);
        EXPECT_EQ(report.at(f.line).code, 2);
        EXPECT_EQ(report.at(f.line).message, f.message);
    }
    EXPECT_EQ(report.at(4).url, small + "?\\x1b[2J");
    EXPECT_EQ(EntriesOf(File(folder)), (std::vector<std::string>{"1.bmp", "a.bmp"}));
}

// A report that would take the list's place, a picture's or the folder's is refused
// before anything starts; one that cannot be written ends the batch, saying why.
TEST_F(BatchTest, ReportNeverTakesAnotherFilesPlaceNorIsLostUnsaid) {
    const std::string list = server_.Url("/small.html") + "\n";
    WriteFile(File("list"), list);
    const struct {
        std::string report;
        std::string said;
    } cases[] = {
        {"list", "the report 'list' is the list itself"},
        {"out/1.bmp", "the report 'out/1.bmp' may be the name of a picture of this batch"},
        {"./out/../out/named.bmp", "may be the name of a picture of this batch"},
        {"out", "the report 'out' is OUTDIR"},
        {"no-folder/report.tsv", "cannot write the report 'no-folder/report.tsv': No such file or directory"},
        {"/dev/full", "cannot write the report '/dev/full': No space left on device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.report);
        const RunResult result = Batch({"--report", c.report, "out", "list"});
        EXPECT_EQ(result.exitCode, 1) << result.Describe();
        EXPECT_TRUE(Contains(result.err, c.said)) << result.err;
        EXPECT_EQ(ReadFile(File("list")), list);
        EXPECT_EQ(EntriesOf(OutDir()), std::vector<std::string>{});
    }
    // Beside the pictures, under another extension, it is welcome.
    const RunResult beside = Batch({"--report", "out/report.tsv", "out", "list"});
    EXPECT_EQ(beside.exitCode, 0) << beside.Describe();
    EXPECT_EQ(EntriesOf(OutDir()), (std::vector<std::string>{"1.bmp", "report.tsv"}));
    EXPECT_EQ(ParseReport(ReadFile(File("out/report.tsv"))).at(1).code, 0);
    // Its end, said where nobody watches a terminal.
    EXPECT_TRUE(beside.err.starts_with("tarvelo-batch: 1 page written, 0 failed, in ")) << beside.err;
    EXPECT_TRUE(beside.err.ends_with(" s; the report is in 'out/report.tsv'\n")) << beside.err;
}

// A list that is no text, from a file or a pipe, ends within seconds in little memory.
TEST_F(BatchTest, EndlessLineEndsTheListWithinSecondsAndLittleMemory) {
    for (const bool piped : {false, true}) {
        SCOPED_TRACE(piped ? "piped" : "file");
        const RunResult result =
            piped ? RunProgram("sh", {"-c", "head -c 200M /dev/zero | exec \"$0\" out", TARVELO_BATCH_BINARY}, Options())
                  : Batch({"out", "/dev/zero"});
        EXPECT_EQ(result.exitCode, 2) << result.Describe();
        EXPECT_LT(result.elapsed, 10s);
        EXPECT_LT(result.peakMemoryKb, 100 * 1024);
        const std::map<int, ReportLine> report = ParseReport(result.out);
        ASSERT_EQ(report.size(), 1u) << result.out;
        EXPECT_EQ(report.at(1).message,
                  "line 1 runs on for more than 64 MiB without a line break: the list is no text, and is read no further");
    }
}

// A producer's line starts its page at once: the picture is there while the
// producer has not yet ended its output.
TEST_F(BatchTest, ListThroughAPipeIsCapturedAsItArrives) {
    ChildProcess batch("sh",
                       {"-c", "{ echo \"$1\"; sleep 8; echo \"$1\"; } | exec \"$0\" --number-from 41 out",
                        TARVELO_BATCH_BINARY, server_.Url("/small.html")},
                       Options());
    EXPECT_TRUE(batch.WaitUntil([](const RunResult& r) { return Contains(r.out, "\n41\t0\t"); }, 7s)) << batch.Output();
    EXPECT_TRUE(Exists(File("out/41.bmp")));
    EXPECT_FALSE(Exists(File("out/42.bmp")));
    const RunResult result = batch.Wait();
    EXPECT_EQ(result.exitCode, 0) << result.Describe();
    EXPECT_EQ(EntriesOf(OutDir()), (std::vector<std::string>{"41.bmp", "42.bmp"}));
    EXPECT_TRUE(NothingLeftBehind(TmpDir()));
}

// Each row says what the page turned out to be: its status, where it ended up.
TEST_F(BatchTest, RowsSayWhatEachPageWas) {
    HttpResponse missing;
    missing.status = 404;
    missing.body = ReadFile(TARVELO_FIXTURES "/notfound.html");
    server_.Route("/missing", missing);
    HttpResponse moved;
    moved.status = 302;
    moved.headers = {{"Location", server_.Url("/wide.html")}};
    server_.Route("/moved", moved);
    WriteFile(File("list"), server_.Url("/missing") + "\n" + server_.Url("/moved") + "\nfile://" TARVELO_FIXTURES
                                "/small.html\n");
    const RunResult result = Batch({"out", "list"});
    EXPECT_EQ(result.exitCode, 0) << result.Describe();
    const std::map<int, ReportLine> report = ParseReport(result.out);
    ASSERT_EQ(report.size(), 3u) << result.out;
    EXPECT_EQ(report.at(1).status, "404");
    EXPECT_EQ(report.at(1).message, "the server answered 404 Not Found");
    EXPECT_EQ(report.at(1).width + "x" + report.at(1).height, "800x600");
    EXPECT_EQ(report.at(2).status, "200");
    EXPECT_EQ(report.at(2).url, server_.Url("/moved"));
    EXPECT_EQ(report.at(2).finalUrl, server_.Url("/wide.html"));
    EXPECT_EQ(report.at(2).message, "");
    EXPECT_EQ(report.at(3).status, "");
    EXPECT_EQ(report.at(3).finalUrl, "file://" TARVELO_FIXTURES "/small.html");
}

// A worker stopped in the middle of its page is killed 30 s after it last spoke; a
// new one takes the next page. A signal ends the batch while it waits for a list
// that no one writes.
TEST_F(BatchTest, StoppedWorkerIsReplacedAndSignalsEndAnyWait) {
    const std::string list = SlowList(2);
    ChildProcess batch(TARVELO_BATCH_BINARY, {"--jobs", "1", "--delay", "2", "out", list}, Options());
    ASSERT_TRUE(server_.WaitForRequest("/small.html", 30000, 1)) << batch.Output();
    const pid_t browser = MainBrowserOf(TmpDir());
    ASSERT_GT(browser, 0);
    ::kill(ParentOf(browser), SIGSTOP);
    const RunResult result = batch.Wait();
    EXPECT_EQ(result.exitCode, 2) << result.Describe();
    const std::map<int, ReportLine> report = ParseReport(result.out);
    ASSERT_EQ(report.size(), 2u) << result.out;
    EXPECT_EQ(report.at(1).message, "the capture stopped answering for 30 s");
    EXPECT_GE(std::stod(report.at(1).seconds), 30.0);
    EXPECT_EQ(report.at(2).code, 0) << report.at(2).message;
    EXPECT_EQ(EntriesOf(OutDir()), std::vector<std::string>{"2.bmp"});
    EXPECT_TRUE(NothingLeftBehind(TmpDir(), false));

    ASSERT_EQ(mkfifo(File("fifo").c_str(), 0600), 0);
    ChildProcess waiting(TARVELO_BATCH_BINARY, {"out", File("fifo")}, Options());
    EXPECT_TRUE(waiting.WaitUntil([](const RunResult& r) { return Contains(r.out, kReportHeader); }, 10s));
    waiting.Signal(SIGTERM);
    const RunResult ended = waiting.Wait();
    EXPECT_EQ(ended.exitCode, 143) << ended.Describe();
    EXPECT_LT(ended.elapsed, 10s);
}

}  // namespace

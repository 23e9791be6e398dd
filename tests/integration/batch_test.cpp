// tarvelo-batch, run as a user runs it without a display: its pictures against
// single tarvelo runs, its report, and what a signal or a dying worker leaves.
#include <gtest/gtest.h>

#include <QImage>

#include <algorithm>
#include <csignal>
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

// The report's lines by line number: exit code, file, address, message.
struct ReportLine {
    int code = -1;
    std::string file, url, message;
};

std::map<int, ReportLine> ParseReport(const std::string& text) {
    std::map<int, ReportLine> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> fields;
        std::istringstream cells(line);
        for (std::string cell; std::getline(cells, cell, '\t');) fields.push_back(cell);
        if (line.ends_with('\t')) fields.emplace_back();
        EXPECT_EQ(fields.size(), 5u) << "report line: " << line;
        if (fields.size() == 5)
            lines[std::stoi(fields[0])] = {std::stoi(fields[1]), fields[2], fields[3], fields[4]};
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
        // The single run's picture, byte for byte.
        const RunResult single = Run({"single.bmp", g.url, "0"});
        ASSERT_EQ(single.exitCode, 0) << single.Describe();
        EXPECT_TRUE(ReadFile(File("single.bmp")) == ReadFile(File("out/" + g.name))) << g.name << " differs";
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

// The format of every picture: the option, else TARVELO_FORMAT, as tarvelo reads it;
// a value that is none stops the batch before it starts.
TEST_F(BatchTest, PicturesAreInTheFormatAskedFor) {
    WriteFile(File("list"), "file://" TARVELO_FIXTURES "/small.html\n");
    const struct {
        const char* what;
        std::vector<std::string> args;
        const char* variable;  // TARVELO_FORMAT, or nullptr
        std::vector<std::string> written;  // nothing: refused, exit 1
    } cases[] = {
        {"the option", {"--format", "png"}, nullptr, {"1.png"}},
        {"the variable", {}, "png", {"1.png"}},
        {"the option over the variable", {"--format=bmp"}, "png", {"1.bmp"}},
        {"a variable that is no format", {}, "gif", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(OutDir());
        fs::create_directories(OutDir());
        RunOptions options = Options();
        if (c.variable)
            options.env.push_back({"TARVELO_FORMAT", c.variable});
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {OutDir(), File("list")});
        const RunResult result = RunProgram(TARVELO_BATCH_BINARY, args, options);
        EXPECT_EQ(EntriesOf(OutDir()), c.written);
        if (c.written.empty()) {
            EXPECT_EQ(result.exitCode, 1) << result.Describe();
            EXPECT_TRUE(Contains(result.err, "TARVELO_FORMAT is 'gif'")) << result.Describe();
            continue;
        }
        EXPECT_EQ(result.exitCode, 0) << result.Describe();
        QImage picture(QString::fromStdString(OutDir() + "/" + c.written[0]));
        EXPECT_FALSE(picture.isNull());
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
        {{"new", "missing-list"}, "cannot read the list 'missing-list'"},
        {{"out", "missing-list"}, "cannot read the list 'missing-list'"},
        {{"out", "out"}, "cannot read the list 'out'"},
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

}  // namespace

// What the built program does with bad parameters, failed loads, unwritable files
// and signals: exit codes, messages, and no file, browser or profile folder left.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "support/TarveloTest.h"

using namespace tarvelo::test;
namespace fs = std::filesystem;

namespace {

// The fixture adds nothing to TarveloTest but a suite name. GoogleTest builds a new fixture object
// for each test, while the cases of a loop share one: files and recorded requests of an earlier
// case are still there in the next, which is why some loops rewrite or remove out.bmp first.
class ErrorTest : public TarveloTest {};

TEST_F(ErrorTest, FailedLoadEndsWithCode2AndLeavesAnExistingFileAlone) {
    server_.Route("/data.bin", Download("data.bin"));
    // Documents that arrive in part: the connection closed before the announced
    // length, or reset, after a first stretch of the page that could be drawn.
    HttpResponse cutShort;
    cutShort.body = "<!doctype html><body style='background:#0f0'><p>" + std::string(200000, 'x') + "</p></body>";
    // The cut falls inside the run of 200000 x's, well past the opening markup, so the browser
    // holds a page with a background and text when the connection ends. The run must still count
    // as a failed load and not capture that part.
    cutShort.stallAfter = 20000;
    cutShort.cut = HttpResponse::Cut::close;
    server_.Route("/closed-early", cutShort);
    cutShort.cut = HttpResponse::Cut::reset;
    server_.Route("/reset", cutShort);
    const std::string closed = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/";
    struct Case {
        std::string url;
        std::vector<std::string> said;
    };
    // Each case lists fragments that must all appear in standard error. The reset connection has
    // one definite network error, while the early close is held only to the net::ERR_ prefix.
    // "-reverse" is also an option of Qt's own; here it must arrive as the URL and be quoted back
    // in the message.
    const std::vector<Case> cases = {
        {closed, {"Cannot load " + closed, "net::ERR_CONNECTION_REFUSED"}},
        {server_.Url("/data.bin"), {"Cannot load " + server_.Url("/data.bin"), "download"}},
        {"nonsense", {"Cannot load nonsense"}},
        {"-reverse", {"Cannot load -reverse"}},
        {server_.Url("/closed-early"), {"Cannot load " + server_.Url("/closed-early"), "net::ERR_"}},
        {server_.Url("/reset"), {"Cannot load " + server_.Url("/reset"), "net::ERR_CONNECTION_RESET"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        // Written anew for each case, so the check after the run compares with content this case
        // put there, and a picture written by an earlier case cannot be mistaken for it.
        WriteFile(File("out.bmp"), "the previous picture");
        const RunResult result = Run({"out.bmp", c.url, "0"});
        EXPECT_EQ(result.exitCode, 2) << result.Describe();
        for (const std::string& part : c.said) EXPECT_TRUE(Contains(result.err, part)) << result.err;
        EXPECT_EQ(ReadFile(File("out.bmp")), "the previous picture");
        // No temporary picture was left beside it.
        EXPECT_EQ(EntriesOf(scratch_.Path()), (std::vector<std::string>{"out.bmp", "tmp"}));
    }
}

TEST_F(ErrorTest, UnwritableOutputEndsWithCode2) {
    const std::string url = server_.Url("/small.html");
    {
        SCOPED_TRACE("missing folder");
        // The missing parent folder must not be created on the way, and the message quotes the
        // name as it was given, relative, not as a full path.
        const RunResult result = Run({"nowhere/out.bmp", url, "0"});
        EXPECT_EQ(result.exitCode, 2) << result.Describe();
        EXPECT_TRUE(Contains(result.err, "Cannot create file nowhere/out.bmp")) << result.err;
        EXPECT_FALSE(Exists(File("nowhere")));
    }
    {
        SCOPED_TRACE("a folder of that name");
        fs::create_directory(File("folder.bmp"));
        const RunResult result = Run({"folder.bmp", url, "0"});
        EXPECT_EQ(result.exitCode, 2) << result.Describe();
        EXPECT_TRUE(Contains(result.err, "Cannot create file folder.bmp")) << result.err;
        EXPECT_TRUE(fs::is_directory(File("folder.bmp")));
        // Still a folder and still empty: the output neither replaced the folder nor was put
        // inside it.
        EXPECT_TRUE(fs::is_empty(File("folder.bmp")));
    }
    {
        // Without write permission, even for root.
        SCOPED_TRACE("a read-only file");
        WriteFile(File("kept.bmp"), "keep me");
        // Mode 0444 alone does not stop root, who may open such a file for writing, and replacing
        // a file by rename asks only for write permission on its folder. The refusal therefore has
        // to come from the program looking at the file's mode itself.
        ASSERT_EQ(chmod(File("kept.bmp").c_str(), 0444), 0);
        const RunResult result = Run({"kept.bmp", url, "0"});
        EXPECT_EQ(result.exitCode, 2) << result.Describe();
        EXPECT_TRUE(Contains(result.err, "Cannot create file kept.bmp")) << result.err;
        EXPECT_EQ(ReadFile(File("kept.bmp")), "keep me");
    }
    // One listing covers the three cases, which share the scratch folder: no "nowhere", no picture
    // and no temporary file may have been added to the two entries made above.
    EXPECT_EQ(EntriesOf(scratch_.Path()), (std::vector<std::string>{"folder.bmp", "kept.bmp", "tmp"}));
}

TEST_F(ErrorTest, BadDelayIsRefusedBeforeAnythingIsLoaded) {
    // The upper limit follows from milliseconds in a signed 32-bit int, which ends at 2147483647:
    // 2147483 s is 2147483000 ms and fits, 2147484 s is 2147484000 ms and does not. Text that is
    // no integer gets its own message, while a number out of range, -1 included, gets one that
    // names the limit.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"abc", "'abc' is not a valid integer value."},
        {"1.5", "'1.5' is not a valid integer value."},
        {"-1", "2147483"},
        {"2147484", "2147483"},  // one more second than the timer holds
    };
    for (const auto& [delay, said] : cases) {
        SCOPED_TRACE(delay);
        const RunResult result = Run({"out.bmp", server_.Url("/small.html"), delay});
        EXPECT_EQ(result.exitCode, 2) << result.Describe();
        EXPECT_TRUE(Contains(result.err, said)) << result.err;
        EXPECT_FALSE(Exists(File("out.bmp")));
    }
    // Checked once after the loop, because the server's record spans all four runs: a request made
    // by one of them would show here.
    EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(ErrorTest, WrongParameterCountShowsUsageAndEndsWithCode0) {
    const std::string url = server_.Url("/small.html");
    // Three parameters make a capture and none asks for the window, so the cases have one, two,
    // four or five. Were "-reverse" taken out by Qt, no parameter would be left and the run would
    // end with code 1 for want of a display, not with the usage and code 0.
    const std::vector<std::vector<std::string>> cases = {
        {"out.bmp"},
        {"out.bmp", url},
        {"out.bmp", url, "0", "extra"},
        {"out.bmp", url, "0", "extra", "more"},
        // Parameters that look like Qt's own options are Tarvelo's like any other.
        {"out.bmp", "-platform", "0", "extra"},
        {"-reverse"},
    };
    const std::vector<std::string> usage = {
        "Error parameters !",
        std::string(56, '-'),
        "[Usage] Tarvelo <FileName> <URL> <delay time>",
        std::string(18, ' ') + "* Parameters Don't use Space. *",
    };
    // A browser that leaves a mark when it is started: the usage message needs none.
    const std::string browser = File("browser");
    WriteFile(browser, "#!/bin/sh\ntouch '" + File("started") + "'\nexit 1\n");
    ::chmod(browser.c_str(), 0755);
    RunOptions options;
    options.env.emplace_back("CHROME_PATH", browser);
    for (const auto& args : cases) {
        SCOPED_TRACE(std::to_string(args.size()) + " parameters");
        const RunResult result = Run(args, options);
        EXPECT_EQ(result.exitCode, 0) << result.Describe();
        EXPECT_FALSE(Exists(File("started"))) << "a browser was started";
        std::vector<std::string> lines;
        // Splits the output into lines and drops empty ones, so blank lines around the usage do
        // not matter. For "a\n\nb" it keeps "a", skips the empty piece at 2 and takes "b" from 3.
        // The min is needed for a last line without a newline: find gives npos there, and npos + 1
        // would wrap to 0 and start the loop over without end.
        for (size_t start = 0; start < result.out.size();) {
            const size_t end = std::min(result.out.find('\n', start), result.out.size());
            if (end > start) lines.push_back(result.out.substr(start, end - start));
            start = end + 1;
        }
        EXPECT_EQ(lines, usage) << result.out;
        EXPECT_FALSE(Exists(File("out.bmp")));
    }
    EXPECT_TRUE(server_.Requests().empty());
}

// The viewport a capture starts from comes from TARVELO_VIEWPORT; one that is no
// size is a start-up failure that names it, before anything is loaded.
TEST_F(ErrorTest, TheStartViewportIsTakenFromTheEnvironment) {
    const std::string page = "file://" TARVELO_FIXTURES "/viewport.html";
    // The colour tells at which width the page was laid out: 800 and 1199 give red, 1280 gives
    // blue, so a picture of the right size from a wrong layout width is caught. A row with width 0
    // must have a value, since the expected message is built from it and a null pointer cannot be
    // appended to a string.
    const struct {
        const char* value;  // nullptr: unset
        int width, height;  // of the picture; 0: refused
        Rgb colour;
    } cases[] = {
        {nullptr, 800, 600, kRed},
        {"1280x800", 1280, 800, kBlue},
        {"1199x700", 1199, 700, kRed},
        {"0x600", 0, 0, {}},
        {"wide", 0, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "unset");
        // A refused row asserts that no picture exists, which the picture of an accepted row
        // before it would spoil.
        fs::remove(File("out.bmp"));
        RunOptions options;
        if (c.value)
            options.env = {{"TARVELO_VIEWPORT", c.value}};
        const RunResult result = Run({"out.bmp", page, "0"}, options);
        // Refusal ends with code 1, as other failures to start do; code 2 is for a run whose
        // parameters or capture failed. The message is compared whole, so a change of its wording
        // or of the 1 to 16384 range must be made here too.
        if (!c.width) {
            EXPECT_EQ(result.exitCode, 1) << result.Describe();
            EXPECT_EQ(result.err, std::string("TARVELO_VIEWPORT is '") + c.value +
                                      "'; it must be a width and a height of 1 to 16384 pixels, as 1280x800 "
                                      "(or unset, for 800x600).\n");
            EXPECT_FALSE(fs::exists(File("out.bmp")));
            continue;
        }
        ASSERT_EQ(result.exitCode, 0) << result.Describe();
        BmpPicture picture;
        ASSERT_TRUE(LoadBmp(File("out.bmp"), picture));
        EXPECT_EQ(picture.Width(), c.width);
        EXPECT_EQ(picture.Height(), c.height);
        EXPECT_EQ(picture.At(0, 0), c.colour);
    }
}

TEST_F(ErrorTest, NoParametersWithoutADisplayEndsWithCode1) {
    // An empty parameter list asks for the window. Without a display the explanation and the
    // command line that works without one go to standard error, and standard output stays empty,
    // unlike the usage message for a wrong count.
    const RunResult result = Run({});
    EXPECT_EQ(result.exitCode, 1) << result.Describe();
    EXPECT_TRUE(Contains(result.err, "no display")) << result.err;
    EXPECT_TRUE(Contains(result.err, "tarvelo <FileName> <URL> <delay time>")) << result.err;
    EXPECT_EQ(result.out, "");
}

TEST_F(ErrorTest, AnEmptyDisplayIsNoDisplay) {
    // The first round empties DISPLAY alone, the second WAYLAND_DISPLAY as well. In each, a
    // capture must succeed and the window must be refused.
    for (const bool emptyWayland : {false, true}) {
        SCOPED_TRACE(emptyWayland ? "WAYLAND_DISPLAY empty too" : "DISPLAY empty");
        RunOptions options;
        options.env = {{"DISPLAY", ""}};
        if (emptyWayland)
            options.env.push_back({"WAYLAND_DISPLAY", ""});
        fs::remove(File("out.bmp"));
        const RunResult capture = Run({"out.bmp", "file://" TARVELO_FIXTURES "/small.html", "0"}, options);
        EXPECT_EQ(capture.exitCode, 0) << capture.Describe();
        // Nothing may be said: an empty name counts as no display at all, whereas a display that
        // is named but does not answer earns a notice in a capture.
        EXPECT_EQ(capture.err, "") << "no display to be reached";
        EXPECT_TRUE(fs::exists(File("out.bmp")));

        const RunResult window = Run({}, options);
        EXPECT_EQ(window.exitCode, 1) << window.Describe();
        EXPECT_TRUE(Contains(window.err, "there is no display")) << window.err;
    }
}

TEST_F(ErrorTest, DisplayThatCannotBeReachedIsNoCrash) {
    // A stale DISPLAY (ssh without X forwarding): a capture goes on without it, the
    // window cannot open.
    RunOptions options;
    // The test relies on no X server running as display 97 on the machine; with one there, the
    // display could be reached and neither message would come.
    options.env = {{"DISPLAY", ":97"}};
    const RunResult capture = Run({"out.bmp", "file://" TARVELO_FIXTURES "/small.html", "0"}, options);
    EXPECT_EQ(capture.exitCode, 0) << capture.Describe();
    EXPECT_TRUE(Contains(capture.err, "The display :97 cannot be reached; capturing without it.")) << capture.err;
    EXPECT_TRUE(fs::exists(scratch_.Path() + "/out.bmp"));

    const RunResult window = Run({}, options);
    EXPECT_EQ(window.exitCode, 1) << window.Describe();
    EXPECT_EQ(window.err, "Tarvelo cannot open its window: the display :97 cannot be reached.\n");
}

// A route that sends half a page and then nothing: the run waits in its load.
void RouteStall(HttpServer& server) {
    const std::string head = ReadFile(TARVELO_FIXTURES "/stalled-head.html");
    HttpResponse stalled;
    stalled.body = head + std::string(1000, ' ') + "</body></html>";
    // The server stops exactly where the head ends. The padding and closing tags after it are
    // there to be held back: they keep the body longer than what is sent, so the document stays
    // incomplete.
    stalled.stallAfter = head.size();
    server.Route("/stalled", stalled);
}

TEST_F(ErrorTest, SignalDuringALoadEndsTheRunAndClosesTheBrowser) {
    RouteStall(server_);
    // Counts the requests expected so far. The server's record goes on through both rounds, so the
    // second must wait for request 2; waiting for 1 again would return at once and the signal
    // could come before the page is loading.
    int runs = 0;
    // The codes follow the shell's convention of 128 plus the signal number: SIGINT is 2 and gives
    // 130, SIGTERM is 15 and gives 143.
    for (const auto& [signal, code] : {std::pair{SIGINT, 130}, std::pair{SIGTERM, 143}}) {
        SCOPED_TRACE(signal);
        TarveloProcess run({"out.bmp", server_.Url("/stalled"), "0"}, Options());
        ASSERT_TRUE(server_.WaitForRequest("/stalled", 30000, ++runs));
        // The request is in: the page is loading.
        run.Signal(signal);
        const RunResult result = run.Wait();
        EXPECT_EQ(result.exitCode, code) << result.Describe();
        EXPECT_FALSE(Exists(File("out.bmp")));
        EXPECT_TRUE(NothingLeftBehind(TmpDir()));
    }
}

TEST_F(ErrorTest, BrowserThatDiesDuringALoadEndsTheRunWithCode2) {
    RouteStall(server_);
    RunOptions traced = Options();
    traced.env.push_back({"TARVELO_TRACE", "1"});  // where it stands, should it not end
    TarveloProcess run({"out.bmp", server_.Url("/stalled"), "0"}, traced);
    ASSERT_TRUE(server_.WaitForRequest("/stalled", 30000));
    const pid_t browser = MainBrowserOf(TmpDir());
    // Must stop the test here and not merely record a failure: kill with pid 0 would hit the
    // test's own process group, and with -1 every process it may signal.
    ASSERT_GT(browser, 0);
    kill(browser, SIGKILL);
    const RunResult result = run.Wait();
    EXPECT_EQ(result.exitCode, 2) << result.Describe();
    EXPECT_TRUE(Contains(result.err, "web renderer")) << result.err;
    EXPECT_FALSE(Exists(File("out.bmp")));
    EXPECT_TRUE(NothingLeftBehind(TmpDir(), false));
}

// A browser that cannot be started is a run that could not start, named by its cause;
// one that dies during the capture is a failed capture (above).
TEST_F(ErrorTest, BrowserThatCannotStartEndsTheRunWithCode1) {
    const std::string prefix = "Cannot start the web renderer: ";
    const std::string missing = File("no-such-browser");
    const std::string folder = File("browser-folder");
    fs::create_directory(folder);
    const std::string notExecutable = File("not-executable");
    // A script that would run if it were allowed to, so the missing execute bit is the one thing
    // that can be refused.
    WriteFile(notExecutable, "#!/bin/sh\nexit 0\n");
    ::chmod(notExecutable.c_str(), 0644);
    const std::string noProgram = File("no-program");
    // Executable by its mode, but with neither a #! line nor a binary header, so the kernel
    // refuses to run it with ENOEXEC, whose text is the "Exec format error" expected below.
    WriteFile(noProgram, "neither a script nor a binary\n");
    ::chmod(noProgram.c_str(), 0755);
    const std::string endsAtOnce = File("ends-at-once");
    // What the browser writes to standard error before it ends must be passed on to the user; the
    // expected message has it on a line of its own, closed with a full stop.
    WriteFile(endsAtOnce, "#!/bin/sh\necho 'cannot open the display' >&2\nexit 1\n");
    ::chmod(endsAtOnce.c_str(), 0755);
    const std::string emptyFolder = File("empty");
    fs::create_directory(emptyFolder);
    const struct {
        const char* what;
        std::vector<std::pair<std::string, std::string>> env;
        std::string said;  // all of standard error
    } cases[] = {
        {"CHROME_PATH names nothing", {{"CHROME_PATH", missing}},
         prefix + "CHROME_PATH names " + missing + ", which does not exist.\n"},
        {"CHROME_PATH names a folder", {{"CHROME_PATH", folder}},
         prefix + "CHROME_PATH names " + folder + ", which is a folder, not a program.\n"},
        {"CHROME_PATH names a file without execute permission", {{"CHROME_PATH", notExecutable}},
         prefix + "CHROME_PATH names " + notExecutable + ", which is not executable.\n"},
        {"CHROME_PATH names a device", {{"CHROME_PATH", "/dev/null"}},
         prefix + "CHROME_PATH names /dev/null, which is not a file.\n"},
        {"CHROME_PATH names an executable that is no program", {{"CHROME_PATH", noProgram}},
         prefix + "cannot run " + noProgram + ": Exec format error.\n"},
        {"the browser ends before its first answer", {{"CHROME_PATH", endsAtOnce}},
         prefix + "The web renderer stopped unexpectedly\nThe browser said:\ncannot open the display.\n"},
        {"no browser on PATH", {{"CHROME_PATH", ""}, {"PATH", emptyFolder}},
         prefix + "no Chromium was found (install the chromium package, or set CHROME_PATH to the "
                  "browser's program)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RunOptions options;
        options.env = c.env;
        const RunResult result = Run({"out.bmp", server_.Url("/small.html"), "0"}, options);
        EXPECT_EQ(result.exitCode, 1) << result.Describe();
        EXPECT_EQ(result.err, c.said);
        EXPECT_FALSE(Exists(File("out.bmp")));
    }
    EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(ErrorTest, ProfileOfAKilledRunIsRemovedByTheNextRunAndALiveOneIsKept) {
    RouteStall(server_);
    RunOptions options = Options();
    options.env = {{"XDG_RUNTIME_DIR", ""}};  // the run makes one of its own
    {
        TarveloProcess run({"out.bmp", server_.Url("/stalled"), "0"}, options);
        ASSERT_TRUE(server_.WaitForRequest("/stalled", 30000));
        // SIGKILL cannot be caught, so the run has no chance to clean up. Waiting for the request
        // first makes sure that the browser is up and its profile folder exists.
        run.Signal(SIGKILL);
        EXPECT_EQ(run.Wait().signal, SIGKILL);
    }
    // The browser dies with its parent, though nobody closed it.
    EXPECT_TRUE(NoProcessLeft(TmpDir()));
    const std::vector<std::string> killed = LeftoverEntries(TmpDir(), false);
    // Nobody could remove them, the profile and the run's own runtime folder: the next run must.
    ASSERT_EQ(killed.size(), 2u);
    // rfind with position 0 looks only at the start of the name, so a result of 0 means it begins
    // with the prefix. The two indexes rely on the entries coming in name order, profile before
    // runtime.
    EXPECT_EQ(killed[0].rfind("tarvelo-profile-", 0), 0u) << killed[0];
    EXPECT_EQ(killed[1].rfind("tarvelo-runtime-", 0), 0u) << killed[1];

    // A folder whose lock is held is in use, even when the process its name gives is gone.
    const std::string live = TmpDir() + "/tarvelo-profile-999999999-inuse";
    // 999999999 is above the highest process id Linux hands out, so no running process can have
    // it. If the folder survives the next run, the held lock is what kept it.
    fs::create_directory(live);
    // A flock lock lasts until every copy of its descriptor is closed. O_CLOEXEC keeps the
    // programs started below from inheriting a copy, so the lock is this test's alone and ends
    // with the close further down.
    const int lock = open((live + "/.tarvelo-lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(flock(lock, LOCK_EX), 0);
    const std::string liveRuntime = TmpDir() + "/tarvelo-runtime-999999999-inuse";
    fs::create_directory(liveRuntime);
    const int runtimeLock = open((liveRuntime + "/.tarvelo-lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(runtimeLock, 0);
    ASSERT_EQ(flock(runtimeLock, LOCK_EX), 0);

    // RunTarvelo and not the fixture's Run, which also checks TMPDIR: the two locked folders are
    // meant to be in there after this run.
    const RunResult result = RunTarvelo({"out.bmp", server_.Url("/small.html"), "0"}, options);
    EXPECT_EQ(result.exitCode, 0) << result.Describe();
    for (const std::string& name : killed)
        EXPECT_FALSE(Exists(TmpDir() + "/" + name)) << name;
    EXPECT_TRUE(Exists(live + "/.tarvelo-lock"));
    EXPECT_TRUE(Exists(liveRuntime + "/.tarvelo-lock"));
    close(lock);
    close(runtimeLock);
    // The test's own folders go before the last check, which would otherwise count them as left
    // behind by the program.
    fs::remove_all(live);
    fs::remove_all(liveRuntime);
    EXPECT_TRUE(NothingLeftBehind(TmpDir()));
}

}  // namespace

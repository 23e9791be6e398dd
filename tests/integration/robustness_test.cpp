// Runs that are interrupted, whose browser dies, whose page never finishes or is
// too large: how each ends (exit code or error, message), that an existing picture
// is left as it was, and that nothing of the browser outlives the run. (Normal and
// failed runs are checked for leftovers case by case in bad_input_test.cpp.)
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "browser/ChromiumRenderer.h"
#include "common/Errors.h"
#include "support/InProcessCapture.h"
#include "support/TarveloTest.h"

using namespace tarvelo::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string kFixtures = TARVELO_FIXTURES "/robustness";
const std::string kPrevious = "the previous picture";

// A run in folder, with tmpDir or else folder/t as its TMPDIR, killed beyond limit.
RunOptions In(const std::string& folder, std::chrono::milliseconds limit = 30s, std::string tmpDir = {}) {
    RunOptions options;
    options.cwd = folder;
    options.tmpDir = tmpDir.empty() ? folder + "/t" : tmpDir;
    options.limit = limit;
    return options;
}

// tarvelo with its step trace on, so that a test can act at a chosen step; within a
// limit far below the delay of 60 s that some runs are given.
RunOptions Traced(const std::string& folder, const std::string& tmpDir = {}) {
    RunOptions options = In(folder, 40s, tmpDir);
    options.env = {{"TARVELO_TRACE", "1"}};
    return options;
}

// A server that sends the fixture up to the marker and then nothing more.
HttpResponse Stalled(const std::string& fixture, const std::string& marker) {
    const std::string page = ReadFile(kFixtures + "/" + fixture);
    HttpResponse response;
    response.body = page;
    response.stallAfter = page.find(marker);
    return response;
}

// Never answers: the server waits until it is stopped.
HttpResponse Silent() {
    HttpResponse response;
    response.delayMs = 600000;
    return response;
}

class RobustTest : public ::testing::Test {
protected:
    // Each run in a folder of its own, with a TMPDIR of its own in it ("t": short
    // enough for the browser's socket to lie in the profile).
    std::string NewRunFolder() {
        const std::string folder = scratch_.File("r" + std::to_string(++runs_));
        fs::create_directories(folder + "/t");
        return folder;
    }

    ScratchDir scratch_;
    HttpServer server_;
    int runs_ = 0;
};

TEST_F(RobustTest, SignalEndsTheRunWithItsCodeAndLeavesNothing) {
    server_.Route("/stalled", Stalled("stalled.html", "<!-- the server stalls here"));
    struct Signal {
        int number;
        int code;
    };
    const Signal hangUp{SIGHUP, 129}, interrupt{SIGINT, 130}, quit{SIGQUIT, 131}, terminate{SIGTERM, 143};
    struct Moment {
        const char* name;
        std::vector<std::string> args;  // none: the window
        std::string step;  // acted on once the trace shows it; empty: once the page is asked for
        std::vector<Signal> sent;
    };
    const std::string page = server_.Url("/robustness/page.html");
    const std::vector<Moment> moments = {
        {"while the browser starts", {"out.bmp", page, "0"}, "browser start", {interrupt, terminate}},
        {"during the load", {"out.bmp", server_.Url("/stalled"), "0"}, "", {interrupt, terminate}},
        {"during the delay", {"out.bmp", page, "60"}, "document complete", {hangUp, interrupt, quit, terminate}},
        {"while the picture is written", {"out.bmp", server_.Url("/robustness/long.html"), "0"}, "band written",
         {hangUp, interrupt, quit, terminate}},
        {"in the window, before a run", {}, "window made", {hangUp, quit, terminate}},
    };
    int stalledRequests = 0;
    for (const Moment& moment : moments) {
        for (const Signal& signal : moment.sent) {
            SCOPED_TRACE(std::string(moment.name) + ", " + strsignal(signal.number));
            const std::string folder = NewRunFolder();
            WriteFile(folder + "/out.bmp", kPrevious);
            // A runtime folder of its own, as a desktop session gives each user.
            const std::string runtime = folder + "/run";
            fs::create_directory(runtime);
            fs::permissions(runtime, fs::perms::owner_all);
            RunOptions options = Traced(folder);
            options.env.emplace_back("XDG_RUNTIME_DIR", runtime);
            if (moment.args.empty()) options.env.emplace_back("QT_QPA_PLATFORM", "offscreen");
            TarveloProcess run(moment.args, options);
            if (moment.step.empty())
                ASSERT_TRUE(server_.WaitForRequest("/stalled", 30000, ++stalledRequests)) << run.Output();
            else
                ASSERT_TRUE(run.WaitFor(moment.step)) << run.Output();
            // A terminal signals its whole foreground group (a hang-up, Ctrl-C, Ctrl-\);
            // kill, the process.
            ::kill(signal.number == SIGTERM ? run.Pid() : -run.Pid(), signal.number);
            const RunResult ended = run.Wait();
            ASSERT_FALSE(ended.timedOut);
            EXPECT_EQ(ended.exitCode, signal.code) << ended.Describe();
            EXPECT_TRUE(NothingLeftBehind(folder + "/t"));
            EXPECT_EQ(EntriesOf(runtime), std::vector<std::string>{});
            EXPECT_EQ(ReadFile(folder + "/out.bmp"), kPrevious);
            EXPECT_EQ(EntriesOf(folder), (std::vector<std::string>{"out.bmp", "run", "t"}));
        }
    }
}

// Under nohup a hang-up is no reason to stop: the run goes on and writes its picture.
TEST_F(RobustTest, SignalThatTheCallerIgnoresStaysIgnored) {
    const std::string folder = NewRunFolder();
    ChildProcess run("nohup", {TARVELO_BINARY, "out.bmp", server_.Url("/robustness/page.html"), "1"},
                     Traced(folder));
    ASSERT_TRUE(run.WaitFor("document complete")) << run.Output();
    ::kill(-run.Pid(), SIGHUP);
    const RunResult ended = run.Wait();
    EXPECT_EQ(ended.exitCode, 0) << ended.Describe();
    BmpPicture picture;
    ASSERT_TRUE(LoadBmp(folder + "/out.bmp", picture));
    EXPECT_EQ(picture.At(0, 0), kRed);
    EXPECT_TRUE(NothingLeftBehind(folder + "/t"));
}

TEST_F(RobustTest, FoldersOfOthersThatLookStaleAreLeftAlone) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to give a folder to another user";
    const std::string folder = NewRunFolder();
    const std::string tmpDir = folder + "/t";
    // Named like a dead run's profile, but another user's; and one that is a link.
    const std::string foreign = tmpDir + "/tarvelo-profile-999999-other";
    fs::create_directories(foreign + "/inside");
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    fs::create_directories(folder + "/target");
    WriteFile(folder + "/target/keep", "kept");
    fs::create_directory_symlink(folder + "/target", tmpDir + "/tarvelo-profile-999998-link");

    const RunResult run = RunTarvelo({"out.bmp", server_.Url("/robustness/page.html"), "0"}, In(folder));
    EXPECT_EQ(run.exitCode, 0) << run.Describe();
    EXPECT_TRUE(fs::exists(foreign + "/inside"));
    EXPECT_EQ(ReadFile(folder + "/target/keep"), "kept");
}

TEST_F(RobustTest, KilledRunLeavesOnlyItsFolderWhichTheNextStartRemoves) {
    // From a TMPDIR of 30 to 62 characters the browser's singleton socket cannot lie
    // in the profile (a socket's path is short): its folder then lies beside it.
    for (const bool longTmp : {false, true}) {
        const std::string folder = NewRunFolder();
        const std::string tmpDir =
            longTmp ? folder + "/" + std::string(std::max(1, 46 - int(folder.size()) - 1), 'l') : folder + "/t";
        SCOPED_TRACE("TMPDIR " + tmpDir);
        if (longTmp) {
            ASSERT_EQ(tmpDir.size(), 46u) << "the scratch folder's path is too long for this case";
        }
        fs::create_directories(tmpDir);
        WriteFile(folder + "/out.bmp", kPrevious);
        RunOptions options = Traced(folder, tmpDir);
        options.env.push_back({"XDG_RUNTIME_DIR", ""});  // the run makes one of its own
        {
            TarveloProcess run({"out.bmp", server_.Url("/robustness/page.html"), "60"}, options);
            ASSERT_TRUE(run.WaitFor("document complete")) << run.Output();
            ASSERT_FALSE(ProcessesOf(tmpDir).empty());
            ::kill(run.Pid(), SIGKILL);
            const RunResult ended = run.Wait();
            EXPECT_EQ(ended.signal, SIGKILL) << ended.Describe();
        }
        // The browser dies with its parent (PR_SET_PDEATHSIG), its helpers and crash handler with it.
        EXPECT_TRUE(NoProcessLeft(tmpDir));
        const std::vector<std::string> left = LeftoverEntries(tmpDir);
        const auto profiles = std::count_if(left.begin(), left.end(), [](const std::string& name) {
            return name.rfind("tarvelo-profile-", 0) == 0;
        });
        EXPECT_EQ(profiles, 1);
        EXPECT_EQ(std::count_if(left.begin(), left.end(),
                                [](const std::string& name) { return name.rfind("tarvelo-runtime-", 0) == 0; }),
                  1);
        // The full browser's singleton folder lies beside them (the headless shell has none).
        EXPECT_LE(left.size(), longTmp ? 3u : 2u);
        EXPECT_EQ(ReadFile(folder + "/out.bmp"), kPrevious);

        // The next start with the same TMPDIR removes what the dead run left.
        RunOptions nextOptions = In(folder, 30s, tmpDir);
        nextOptions.env = {{"XDG_RUNTIME_DIR", ""}};
        const RunResult next = RunTarvelo({"next.bmp", server_.Url("/robustness/page.html"), "0"}, nextOptions);
        EXPECT_EQ(next.exitCode, 0) << next.Describe();
        EXPECT_TRUE(NothingLeftBehind(tmpDir));
    }
}

// The browser's renderers: processes of its group started as --type=renderer.
std::vector<pid_t> RenderersOf(const std::string& tmpDir, pid_t browser) {
    std::vector<pid_t> renderers;
    for (const RunProcess& p : ProcessesOf(tmpDir))
        // Chromium rewrites a helper's command line with spaces between the switches.
        if (p.group == browser && (Contains(p.cmdline, std::string("--type=renderer") + '\0') ||
                                   Contains(p.cmdline, "--type=renderer ")))
            renderers.push_back(p.pid);
    return renderers;
}

TEST_F(RobustTest, BrowserThatDiesEndsTheRunWithCode2) {
    struct Death {
        const char* what;
        bool wholeBrowser;
        std::string page;
        std::string delay;
        std::string step;
        std::string said;
    };
    const std::vector<Death> deaths = {
        {"the browser, during the delay", true, "page.html", "60", "document complete",
         "The web renderer stopped unexpectedly."},
        {"the page's renderer, during the delay", false, "page.html", "60", "document complete",
         "The web page's renderer crashed."},
        {"the page's renderer, while the picture is written", false, "long.html", "0", "band written",
         "The web page's renderer crashed."},
        // The load it held is cut off first; the death, not the load, is the failure.
        {"the browser, during the load", true, "stalled.html", "0", "", "The web renderer stopped unexpectedly."},
        {"the page's renderer, during the load", false, "stalled.html", "0", "",
         "The web page's renderer crashed."},
    };
    server_.Route("/robustness/stalled.html", Stalled("stalled.html", "<!-- the server stalls here"));
    int stalledRequests = 0;
    for (const Death& death : deaths) {
        SCOPED_TRACE(death.what);
        const std::string folder = NewRunFolder();
        const std::string tmpDir = folder + "/t";
        WriteFile(folder + "/out.bmp", kPrevious);
        TarveloProcess run({"out.bmp", server_.Url("/robustness/" + death.page), death.delay},
                           Traced(folder, tmpDir));
        if (death.step.empty())
            ASSERT_TRUE(server_.WaitForRequest("/robustness/stalled.html", 30000, ++stalledRequests))
                << run.Output();
        else
            ASSERT_TRUE(run.WaitFor(death.step)) << run.Output();
        const pid_t browser = MainBrowserOf(tmpDir);
        ASSERT_GT(browser, 0);
        if (death.wholeBrowser) {
            ::kill(browser, SIGKILL);
        } else {
            // The page's renderer is one of them; the others are not the page's.
            const std::vector<pid_t> renderers = RenderersOf(tmpDir, browser);
            ASSERT_FALSE(renderers.empty());
            for (pid_t renderer : renderers) ::kill(renderer, SIGKILL);
        }
        const RunResult ended = run.Wait();
        ASSERT_FALSE(ended.timedOut);
        EXPECT_EQ(ended.exitCode, 2) << ended.Describe();
        EXPECT_TRUE(Contains(ended.err, death.said)) << ended.Describe();
        EXPECT_FALSE(Contains(ended.err, "Cannot load")) << ended.Describe();
        EXPECT_TRUE(NothingLeftBehind(tmpDir));
        EXPECT_EQ(ReadFile(folder + "/out.bmp"), kPrevious);
        EXPECT_EQ(EntriesOf(folder), (std::vector<std::string>{"out.bmp", "t"}));
    }
}

// The largest resident memory of a live process so far, in KiB.
long PeakMemoryKbOf(pid_t pid) {
    const std::string status = ReadProcFile("/proc/" + std::to_string(pid) + "/status");
    const size_t at = status.find("VmHWM:");
    return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 6);
}

// The fault this guards against: a browser that wrote 3 GB without ending its message
// took Tarvelo to 4 GB of memory before its call timed out.
TEST_F(RobustTest, BrowserThatFloodsItsPipeEndsTheRunAtOnce) {
    const std::string folder = NewRunFolder();
    const std::string go = folder + "/go";
    const std::string browser = folder + "/flooding-browser";
    // It floods its end of the DevTools pipe, without a NUL, once the test says so.
    WriteFile(browser, "#!/bin/sh\nwhile [ ! -e '" + go + "' ]; do sleep 0.01; done\nexec tr '\\0' x </dev/zero >&4\n");
    ASSERT_EQ(::chmod(browser.c_str(), 0755), 0);
    RunOptions options = Traced(folder);
    options.env.push_back({"CHROME_PATH", browser});
    TarveloProcess run({"out.bmp", server_.Url("/robustness/page.html"), "0"}, options);
    ASSERT_TRUE(run.WaitFor("asking the browser")) << run.Output();
    const long before = PeakMemoryKbOf(run.Pid());
    ASSERT_GT(before, 0);
    WriteFile(go, "");
    const RunResult ended = run.Wait();
    ASSERT_FALSE(ended.timedOut);
    EXPECT_EQ(ended.exitCode, 1) << ended.Describe();  // it never gave its first answer: it did not start
    EXPECT_TRUE(Contains(ended.err, "The web renderer sent a message of more than 16 MB, longer than any answer "
                                    "to what it was asked.\n"))
        << ended.Describe();
    // Below twice the limit of the step, 16 MB.
    EXPECT_LT(ended.peakMemoryKb - before, 2 * 16 * 1024) << "from " << before << " KiB";
    EXPECT_TRUE(NothingLeftBehind(folder + "/t"));
    EXPECT_EQ(EntriesOf(folder), (std::vector<std::string>{"flooding-browser", "go", "t"}));
}

// The processes of a run's browser of one kind.
enum class Kind { kBrowser, kRenderers, kGpu };
std::vector<pid_t> ProcessesOfKind(const std::string& tmpDir, Kind kind) {
    const pid_t browser = MainBrowserOf(tmpDir);
    if (kind == Kind::kBrowser)
        return browser > 0 ? std::vector<pid_t>{browser} : std::vector<pid_t>{};
    if (kind == Kind::kRenderers)
        return RenderersOf(tmpDir, browser);
    std::vector<pid_t> found;
    for (const RunProcess& p : ProcessesOf(tmpDir))
        if (p.group == browser && Contains(p.cmdline, "--type=gpu-process"))
            found.push_back(p.pid);
    return found;
}

void SignalAll(const std::vector<pid_t>& pids, int signal) {
    for (pid_t pid : pids) ::kill(pid, signal);
}

// A browser that stops (SIGSTOP) ends the capture the browser's silence limit after
// it last answered, at any step, saying what did not answer. The job here has
// limits of 5 s, not half a minute; the program's own are run once in a test below.
TEST_F(RobustTest, StoppedBrowserEndsTheCaptureAtItsLimitSayingWhatDidNotAnswer) {
    server_.Route("/stalled", Stalled("stalled.html", "<!-- the server stalls here"));
    struct Case {
        const char* what;
        std::string path;  // "/stalled": stopped during its load, else at its first band
        Kind kind;
        std::string said;
    };
    const std::string band = "The web renderer did not answer Page.captureScreenshot within 5 s";
    const std::vector<Case> cases = {
        {"the browser, during the load", "/stalled", Kind::kBrowser,
         "The web renderer's browser process did not answer for 5 s"},
        {"the page's renderer, during the load", "/stalled", Kind::kRenderers,
         "The web page's renderer did not answer for 5 s"},
        {"the GPU process, during the load", "/stalled", Kind::kGpu,
         "The web renderer's GPU process has been stopped for 5 s"},
        {"the browser, at the first band", "/robustness/long.html", Kind::kBrowser, band},
        {"the page's renderer, at the first band", "/robustness/long.html", Kind::kRenderers, band},
        {"the GPU process, at the first band", "/robustness/long.html", Kind::kGpu, band},
    };
    int stalledRequests = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string folder = NewRunFolder();
        const std::string tmpDir = folder + "/t";
        InProcessCapture capture(tmpDir, {}, {.band = 5s, .silence = 5s});
        std::vector<pid_t> stopped;
        const auto stop = [&] {
            stopped = ProcessesOfKind(tmpDir, c.kind);
            SignalAll(stopped, SIGSTOP);
        };
        if (c.path == "/stalled") {
            const int requests = ++stalledRequests;
            capture.OnceWaiting([&, requests] { return server_.WaitForRequest(c.path, 0, requests); }, stop);
        } else {
            // Once the first band is in: the next is asked for by then.
            capture.Host().onProgress = [&](const QString& text) {
                if (stopped.empty() && text.startsWith(QStringLiteral("drawing band 1 of")))
                    stop();
            };
        }
        try {
            capture.Capture(server_.Url(c.path), folder + "/out.bmp");
            ADD_FAILURE() << "no error";
        } catch (const tarvelo::Exception& error) {
            EXPECT_EQ(error.ClassName(), std::string("ERendererError"));
            EXPECT_EQ(error.what(), c.said);
        }
        EXPECT_FALSE(stopped.empty());
        SignalAll(stopped, SIGCONT);
        EXPECT_TRUE(capture.Close());
        EXPECT_EQ(EntriesOf(folder), std::vector<std::string>{"t"});
    }
}

// The same with the program's own limits, once: the page's renderer stopped at the
// first band ends the run with code 2 half a minute later.
// A server slow to send its first byte is no stuck renderer: until the page's
// document begins, only the load's limit ends the wait (what a server that never
// answers then says is below, with the load that nothing of arrives).
TEST_F(RobustTest, SlowServerIsWaitedForUpToTheLoadLimit) {
    HttpResponse slow;
    slow.body = ReadFile(TARVELO_FIXTURES "/small.html");
    slow.delayMs = 7000;
    server_.Route("/slow", slow);
    const std::string folder = NewRunFolder();
    InProcessCapture capture(folder + "/t", {}, {.silence = 3s});
    EXPECT_NO_THROW(capture.Capture(server_.Url("/slow"), folder + "/out.bmp"));
    EXPECT_TRUE(capture.Close());
    EXPECT_TRUE(Exists(folder + "/out.bmp"));
}

TEST_F(RobustTest, StoppedRendererEndsTheRunWithCode2) {
    const std::string folder = NewRunFolder();
    const std::string tmpDir = folder + "/t";
    WriteFile(folder + "/out.bmp", kPrevious);
    RunOptions options = Traced(folder);
    options.limit = 90s;  // the band's limit and a margin; without one, two minutes
    TarveloProcess run({"out.bmp", server_.Url("/robustness/long.html"), "0"}, options);
    ASSERT_TRUE(run.WaitFor("band written")) << run.Output();
    const std::vector<pid_t> stopped = ProcessesOfKind(tmpDir, Kind::kRenderers);
    ASSERT_FALSE(stopped.empty());
    SignalAll(stopped, SIGSTOP);
    const RunResult ended = run.Wait();
    SignalAll(stopped, SIGCONT);
    ASSERT_FALSE(ended.timedOut);
    EXPECT_EQ(ended.exitCode, 2) << ended.Describe();
    // Whichever of the band's calls was out when it stopped.
    EXPECT_TRUE(Contains(ended.err, "The web renderer did not answer ")) << ended.Describe();
    EXPECT_TRUE(Contains(ended.err, " within 30 s.\n")) << ended.Describe();
    EXPECT_TRUE(NothingLeftBehind(tmpDir));
    EXPECT_EQ(ReadFile(folder + "/out.bmp"), kPrevious);
}

// Pages that never finish, or of which nothing arrives, are captured by the job in
// this process, with limits of its own; each stop follows what the test has seen
// arrive, never a race with a timer.

const std::string kStoppedNotice =
    "The page had not finished loading after 1.5 seconds; it was stopped and is captured as far as it came.";

TEST_F(RobustTest, PageThatNeverFinishesIsStoppedAndCapturedAsFarAsItCame) {
    server_.Route("/stalled", Stalled("stalled.html", "<!-- the server stalls here"));
    server_.Route("/robustness/never.png", Silent());
    struct Case {
        std::string path;
        std::string pending;  // a request in flight when the page is stopped, if any
        bool restNotDrawn;    // below the block: the rest of the page, which never arrived
    };
    const std::vector<Case> cases = {
        {"/stalled", "", true},
        {"/robustness/stalled-image.html", "/robustness/never.png", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string folder = NewRunFolder();
        // The job's own limit (a minute) is far off: the test stops the page, as the
        // Stop button would, once the block is in and the image asked for.
        InProcessCapture capture(folder + "/t");
        capture.OnceWaiting(
            [&] {
                return (c.pending.empty() || server_.WaitForRequest(c.pending, 0)) &&
                       capture.PageHolds("rgb(0,128,0)");
            },
            [&] { capture.Renderer().StopLoading(); });
        ASSERT_NO_THROW(capture.Capture(server_.Url(c.path), folder + "/out.bmp"));
        EXPECT_EQ(capture.Host().notices, std::vector<std::string>{});
        EXPECT_TRUE(capture.Close());
        BmpPicture picture;
        ASSERT_TRUE(LoadBmp(folder + "/out.bmp", picture));
        EXPECT_EQ(picture.At(0, 0), kGreen);
        EXPECT_EQ(picture.At(299, 99), kGreen);
        EXPECT_EQ(picture.At(300, 0), kWhite);
        if (c.restNotDrawn) {
            EXPECT_EQ(picture.At(0, 100), kWhite);
        }
    }
}

// The job's own stop after 1.5 s. Its limit cannot run out before the server has
// the page's request and, for the page with headers only, the browser has made its
// empty document: the outcome is the same on a slow machine.
TEST_F(RobustTest, PageOfWhichNothingArrivesIsAnError) {
    server_.Route("/silent", Silent());
    server_.Route("/headers-only", Stalled("stalled.html", "<!DOCTYPE"));
    struct Case {
        std::string path;
        std::function<bool(InProcessCapture&)> seen;
        std::string kind;
        std::string said;  // how the message starts
    };
    const std::vector<Case> cases = {
        // Nothing comes back: the stopped request is the load's failure, the server what was silent.
        {"/silent", [&](InProcessCapture&) { return server_.WaitForRequest("/silent", 0); }, "ELoadError",
         "Cannot load " + server_.Url("/silent") + ": the server sent nothing in 2 s"},
        // A document without a root element, which no stop gives one.
        {"/headers-only",
         [](InProcessCapture& capture) {
             const std::optional<QString> markup = capture.Markup();
             return markup && markup->isEmpty();
         },
         "ERangeError", "The page has no size to capture"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string folder = NewRunFolder();
        WriteFile(folder + "/out.bmp", kPrevious);
        InProcessCapture capture(folder + "/t", {.load = 1500ms, .stopGrace = 500ms});
        capture.OnceWaiting([&] { return c.seen(capture); });
        try {
            capture.Capture(server_.Url(c.path), folder + "/out.bmp");
            ADD_FAILURE() << "no error";
        } catch (const tarvelo::Exception& error) {
            EXPECT_EQ(error.ClassName(), c.kind);
            EXPECT_TRUE(std::string(error.what()).starts_with(c.said)) << error.what();
        }
        // A stopped load that then fails tells only why it failed.
        EXPECT_EQ(capture.Host().notices, std::vector<std::string>{});
        EXPECT_TRUE(capture.Close());
        EXPECT_EQ(ReadFile(folder + "/out.bmp"), kPrevious);
        EXPECT_EQ(EntriesOf(folder), (std::vector<std::string>{"out.bmp", "t"}));
    }
}

// A page that moves on to another document: before the picture begins it is
// followed as a redirect is, and every document on the way is checked; from then on
// it keeps the document it shows.
TEST_F(RobustTest, PageThatNavigatesIsFollowedUntilThePictureBeginsAndThenKept) {
    const auto page = [](const std::string& head, const char* colour, int rows = 600) {
        HttpResponse response;
        response.body = "<!doctype html>" + head + "<body style='margin: 0'><div style='height: " +
                        std::to_string(rows) + "px; background: " + colour + "'></div><!--" +
                        std::string(1000, '-') + "-->";
        return response;
    };
    const auto refresh = [](const char* content) {
        return std::string("<meta http-equiv=refresh content='") + content + "'>";
    };
    server_.Route("/nav/target", page("", "#00f"));
    server_.Route("/nav/to-target", page(refresh("0;url=/nav/target"), "#f00"));
    HttpResponse header = page("", "#f00");
    header.headers = {{"Refresh", "0;url=/nav/target"}};
    server_.Route("/nav/header", header);
    server_.Route("/nav/self", page(refresh("0"), "#008000"));
    HttpResponse cut = page("", "#00f", 20000);
    cut.stallAfter = 300;
    cut.cut = HttpResponse::Cut::close;
    server_.Route("/nav/cut", cut);
    server_.Route("/nav/to-cut", page(refresh("0;url=/nav/cut"), "#f00"));
    server_.Route("/nav/later", page(refresh("1;url=/nav/target"), "#008000", 20000));
    struct Case {
        const char* what;
        const char* path;
        const char* delay;
        Rgb colour;              // of the picture's top row; unused for a failure
        std::string failure;     // what the run says, exit 2, no picture
        const char* pauseAt;     // the run stands still at this step while the page refreshes
        const char* unasked;     // a path the run must never request
        int selfRequests = 0;    // how often /nav/self is asked for
    };
    const Case cases[] = {
        {"a refresh of 0 s to another page", "/nav/to-target", "0", kBlue, "", nullptr, nullptr},
        {"a Refresh header of 0 s", "/nav/header", "0", kBlue, "", nullptr, nullptr},
        {"a refresh during the delay", "/nav/later", "2", kBlue, "", nullptr, nullptr},
        {"a page that refreshes itself without end", "/nav/self", "0", kGreen, "", nullptr, nullptr,
         1 + tarvelo::browser::NavigationTracker::kMaxFollowed},
        {"a refresh to a document cut short", "/nav/to-cut", "0", {},
         "Cannot load " + server_.Url("/nav/cut") + ": net::ERR_CONTENT_LENGTH_MISMATCH", nullptr, nullptr},
        {"a refresh while the picture is made", "/nav/later", "0", kGreen, "", "clock held", "/nav/target"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server_.ClearRequests();
        const std::string folder = NewRunFolder();
        TarveloProcess run({"out.bmp", server_.Url(c.path), c.delay}, Traced(folder));
        if (c.pauseAt) {
            ASSERT_TRUE(run.WaitFor(c.pauseAt)) << run.Output();
            // The refresh comes due while the run stands still; its request waits for
            // the run, which refuses it.
            ::kill(run.Pid(), SIGSTOP);
            std::this_thread::sleep_for(1500ms);
            ::kill(run.Pid(), SIGCONT);
        }
        const RunResult ended = run.Wait();
        EXPECT_FALSE(ended.timedOut) << ended.Describe();
        EXPECT_TRUE(NothingLeftBehind(folder + "/t"));
        if (!c.failure.empty()) {
            EXPECT_EQ(ended.exitCode, 2) << ended.Describe();
            EXPECT_TRUE(Contains(ended.err, c.failure)) << ended.Describe();
            EXPECT_EQ(EntriesOf(folder), std::vector<std::string>{"t"});
            continue;
        }
        EXPECT_EQ(ended.exitCode, 0) << ended.Describe();
        BmpPicture picture;
        if (ended.exitCode != 0 || !LoadBmp(folder + "/out.bmp", picture)) {
            ADD_FAILURE() << "no picture";
            continue;
        }
        EXPECT_EQ(picture.At(5, 5), c.colour);
        EXPECT_EQ(picture.At(5, picture.Height() - 1), c.colour);
        const std::vector<std::string> asked = server_.Requests();
        if (c.unasked) {
            EXPECT_EQ(std::count(asked.begin(), asked.end(), c.unasked), 0);
        }
        if (c.selfRequests) {
            EXPECT_EQ(std::count(asked.begin(), asked.end(), "/nav/self"), c.selfRequests);
        }
    }
}

TEST_F(RobustTest, PageTooLargeForABmpFileIsRefusedBeforeAnythingIsWritten) {
    for (const bool existing : {false, true}) {
        SCOPED_TRACE(existing ? "over an existing file" : "no file before");
        const std::string folder = NewRunFolder();
        if (existing) WriteFile(folder + "/out.bmp", kPrevious);
        // Drawing 5 GB would take far longer than the limit.
        const RunResult result = RunTarvelo({"out.bmp", server_.Url("/robustness/huge.html"), "0"}, In(folder));
        EXPECT_EQ(result.exitCode, 2) << result.Describe();
        // The page's measured size, not the viewport's.
        EXPECT_EQ(result.err,
                  "The page is 1280 x 1000000 pixels; that picture is too large to write as a BMP file.\n");
        EXPECT_TRUE(NothingLeftBehind(folder + "/t"));
        if (existing) {
            EXPECT_EQ(ReadFile(folder + "/out.bmp"), kPrevious);
            EXPECT_EQ(EntriesOf(folder), (std::vector<std::string>{"out.bmp", "t"}));
        } else {
            EXPECT_EQ(EntriesOf(folder), std::vector<std::string>{"t"});
        }
    }
}

// Large, but within a BMP file and memory: drawn whole, though one capture of its
// rows is more than Qt's picture decoder takes unless told (128 MB).
TEST_F(RobustTest, WidePageThatFitsIsDrawnWhole) {
    const std::string folder = NewRunFolder();
    const RunResult result = RunTarvelo({"out.bmp", server_.Url("/robustness/wide.html"), "0"}, In(folder, 60s));
    ASSERT_EQ(result.exitCode, 0) << result.Describe();
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(NothingLeftBehind(folder + "/t"));
    BmpPicture picture;
    ASSERT_TRUE(LoadBmp(folder + "/out.bmp", picture));
    ASSERT_EQ(picture.Width(), 3000);
    ASSERT_EQ(picture.Height(), 12000);
    for (int x : {0, 2999}) {
        EXPECT_EQ(picture.At(x, 0), kRed);
        EXPECT_EQ(picture.At(x, 5999), kRed);
        EXPECT_EQ(picture.At(x, 6000), kBlue);
        EXPECT_EQ(picture.At(x, 11999), kBlue);
    }
}

}  // namespace

// TARVELO_SCRIPTS=on through the built program: the page's scripts run, in every
// frame; the page is waited for until its network is quiet and the awaited selector
// matches; from the hold to the last band its time stands still; and nothing its
// scripts do takes the run over (dialogs, windows, permissions, a script that never
// yields). With scripts off, a page made for them says so.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "common/Errors.h"
#include "common/OnExit.h"
#include "common/ScriptsSetting.h"
#include "support/InProcessCapture.h"
#include "support/TarveloTest.h"
#include "support/ThrowsWithMessage.h"

using namespace tarvelo::test;
using namespace std::chrono_literals;

namespace {

const std::string kFixtures = TARVELO_FIXTURES "/scripts/";
// Kept without a line end because it is compared exactly in two places: on the single run's
// stderr, where "\n" is added to it, and in the last column of the batch's report, where it stands
// bare.
const std::string kScriptsOff = "The page runs scripts, which are off; TARVELO_SCRIPTS=on runs them.";
constexpr Rgb kYellow{250, 200, 0};

// The pairs in more come after TARVELO_SCRIPTS, so a test adds settings such as TARVELO_WAIT_FOR
// without repeating the one that turns scripts on.
RunOptions ScriptsOn(std::vector<std::pair<std::string, std::string>> more = {}) {
    RunOptions options;
    options.env = {{"TARVELO_SCRIPTS", "on"}};
    options.env.insert(options.env.end(), more.begin(), more.end());
    return options;
}

// GoogleTest makes a new fixture for each test, so the routes set in the constructor stand before
// any test body runs, and a test can add its own without touching the next one's.
class ScriptsTest : public TarveloTest {
protected:
    ScriptsTest() {
        HttpResponse data;
        data.body = "late";
        // The answer is held back so that a picture taken as soon as the page itself has loaded
        // would come too early to show it.
        data.delayMs = 800;
        server_.Route("/scripts/data", data);
        HttpResponse app;
        app.contentType = "text/javascript";  // a module of another type is refused
        app.body = ReadFile(kFixtures + "app.js");
        server_.Route("/scripts/app.js", app);
    }

    // A fixture whose {{OTHER}} is the server as another site, so that its frame runs in
    // a renderer of its own.
    std::string WithOtherSite(const std::string& name) {
        HttpResponse page;
        page.body = ReadFile(kFixtures + name);
        // Each search starts again from the beginning, and the loop ends because the URL put in
        // does not contain {{OTHER}} itself. The 9 below is the length of that placeholder and
        // must change with it.
        for (size_t at; (at = page.body.find("{{OTHER}}")) != std::string::npos;)
            page.body.replace(at, 9, server_.OtherSiteUrl(""));
        // The filled-in copy gets a path of its own: flip-frame.html is served at
        // /other/flip-frame.html. Relative links in such a page therefore resolve against /other/,
        // not /scripts/.
        const std::string route = "/other/" + name;
        server_.Route(route, page);
        return server_.Url(route);
    }
};

TEST_F(ScriptsTest, APageMadeByItsScriptsIsDrawnWithThemAndSaysSoWithout) {
    const struct {
        const char* page;
        bool on;
        Rgb block;    // at (100, 100)
        bool notice;  // the scripts-off notice
    } cases[] = {
        {"built.html", false, kYellow, true},  // its <noscript>
        {"built.html", true, kGreen, false},
        {"app.html", false, kWhite, true},     // an empty body beside a module
        {"app.html", true, kBlue, false},
        {"plain.html", false, kWhite, false},  // a script and a tracking pixel change nothing seen
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.page) + (c.on ? ", scripts on" : ", scripts off"));
        const RunResult result = Run({"out.bmp", server_.Url("/scripts/" + std::string(c.page)), "0"},
                                     c.on ? ScriptsOn() : RunOptions{});
        ASSERT_EQ(result.exitCode, 0) << result.Describe();
        BmpPicture picture;
        ASSERT_TRUE(LoadBmp(File("out.bmp"), picture));
        EXPECT_EQ(picture.At(100, 100), c.block);
        // The whole of stderr is compared, so a case without the notice also fails on any other
        // message. That is the point of plain.html: it has a script, yet its run must stay silent.
        EXPECT_EQ(result.err, c.notice ? kScriptsOff + "\n" : "");
    }
}

TEST_F(ScriptsTest, APageThatChangesEvery100msIsOneMomentInEveryBand) {
    const std::string pages[] = {server_.Url("/scripts/flip.html"), WithOtherSite("flip-frame.html")};
    for (const std::string& url : pages) {
        SCOPED_TRACE(url);
        // A torn picture shows in most runs where the page's timers go on.
        for (int run = 0; run < 2; ++run) {
            BmpPicture picture;
            ASSERT_TRUE(Capture(url, picture, "0", ScriptsOn()));
            ASSERT_EQ(picture.Width(), 1280);
            ASSERT_EQ(picture.Height(), 40000);  // 3 bands
            // Which of the two colours the held moment shows is chance, so the top row sets what
            // the rest must match. Checking that it is red or blue keeps an evenly blank page from
            // passing.
            const Rgb first = picture.At(640, 0);
            EXPECT_TRUE(first == kRed || first == kBlue) << first;
            // Steps of 499 give 81 rows, from 0 to 39920, which samples the height without
            // comparing every row. The bottom row, 39999, falls between steps and is checked on
            // its own below.
            for (int y = 0; y < 40000; y += 499)
                ASSERT_EQ(picture.At(640, y), first) << "row " << y;
            ASSERT_EQ(picture.At(640, 39999), first);
        }
    }
}

TEST_F(ScriptsTest, ContentThatComesLateIsWaitedFor) {
    const struct {
        const char* what;
        std::string url;
        std::vector<std::pair<std::string, std::string>> env;
        Rgb block;  // at (100, 100)
    } cases[] = {
        {"fetched after the load", server_.Url("/scripts/late.html"), {}, kBlue},
        {"fetched in a frame of another site", WithOtherSite("late-frame.html"), {}, kBlue},
        {"made without a request, awaited by its selector", server_.Url("/scripts/appear.html"),
         {{"TARVELO_WAIT_FOR", "body > #done"}}, kGreen},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The first two cases rely on the network going quiet. The third makes no request that
        // could be waited for, so only its selector holds the capture back until the block is
        // there.
        const RunResult result = Run({"out.bmp", c.url, "0"}, ScriptsOn(c.env));
        ASSERT_EQ(result.exitCode, 0) << result.Describe();
        BmpPicture picture;
        ASSERT_TRUE(LoadBmp(File("out.bmp"), picture));
        EXPECT_EQ(picture.At(100, 100), c.block);
        EXPECT_EQ(result.err, "") << "the requests went quiet long before the load's limit";
    }
}

TEST_F(ScriptsTest, ABadSettingStopsEitherProgramAtStart) {
    WriteFile(File("list"), server_.Url("/scripts/built.html") + "\n");
    const std::string waits = "; it waits for what the page's scripts make, and they run only with "
                              "TARVELO_SCRIPTS=on (tarvelo-batch --scripts)";
    const struct {
        std::vector<std::pair<std::string, std::string>> env;
        std::string message;
    } cases[] = {
        {{{"TARVELO_SCRIPTS", "yes"}}, "TARVELO_SCRIPTS is 'yes'; it must be on or off (or unset, for off)"},
        {{{"TARVELO_WAIT_FOR", "#done"}}, "TARVELO_WAIT_FOR is '#done'" + waits},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        RunOptions options;
        options.env = c.env;
        const RunResult single = Run({"out.bmp", server_.Url("/scripts/built.html"), "0"}, options);
        EXPECT_EQ(single.exitCode, 1) << single.Describe();
        // Both programs give the same message in different wrapping: the single run ends it with a
        // full stop, while the batch puts its name in front and adds none. The case table
        // therefore holds the bare text.
        EXPECT_EQ(single.err, c.message + ".\n");
        options = Options();
        options.env = c.env;
        const RunResult batch = RunProgram(TARVELO_BATCH_BINARY, {"out", "list"}, options);
        EXPECT_EQ(batch.exitCode, 1) << batch.Describe();
        EXPECT_EQ(batch.err, "tarvelo-batch: " + c.message + "\n");
    }
    // The batch's option says the same as the variable.
    const RunResult batch = RunProgram(TARVELO_BATCH_BINARY, {"--wait-for", "#done", "out", "list"}, Options());
    EXPECT_EQ(batch.exitCode, 1) << batch.Describe();
    EXPECT_EQ(batch.err, "tarvelo-batch: TARVELO_WAIT_FOR is '#done'" + waits + "\n");
    // This covers all five runs above, two for each case and the one with --wait-for: a setting is
    // refused before the page is asked for, not after a load.
    EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(ScriptsTest, ASelectorThatIsNoneStopsTheRunAtOnce) {
    const RunResult result =
        Run({"out.bmp", server_.Url("/scripts/appear.html"), "0"}, ScriptsOn({{"TARVELO_WAIT_FOR", "div["}}));
    EXPECT_EQ(result.exitCode, 1) << result.Describe();
    EXPECT_EQ(result.err, "TARVELO_WAIT_FOR is 'div[', which the browser reads as no CSS selector.\n");
    // The message leaves the verdict on the selector to the browser, and even so it must fall
    // before the page is requested.
    EXPECT_TRUE(server_.Requests().empty());
}

// In this process, with a load limit of 3 s in place of 60.
TEST_F(ScriptsTest, ASelectorThatNeverMatchesFailsTheCaptureAtTheLoadsLimit) {
    // These settings belong to the test's own process, not to the environment of a child, so they
    // would stay in force for later tests if nothing put them back.
    tarvelo::SetPageScripts(true);
    tarvelo::SetAwaitedSelector("#never");
    // Declared before the capture and so destroyed after it: the settings hold for the capture's
    // whole life and are reset even if the test leaves early.
    const tarvelo::OnExit restored([] {
        tarvelo::SetPageScripts(false);
        tarvelo::SetAwaitedSelector("");
    });
    // The shortened limit is also what the expected message reports: 3000 ms appears there as
    // "within 3 s".
    InProcessCapture capture(TmpDir(), {.load = 3000ms});
    const std::string url = server_.Url("/scripts/appear.html");
    EXPECT_THROW_MSG(capture.Capture(url, File("out.bmp")), tarvelo::ELoadError,
                     "Cannot load " + url + ": nothing matched '#never' within 3 s");
    EXPECT_FALSE(std::filesystem::exists(File("out.bmp")));
    // A capture that failed must still be able to close in good order, so this is checked after
    // the exception and not only on success.
    EXPECT_TRUE(capture.Close());
}

TEST_F(ScriptsTest, DialogsAreAnsweredAtOnceAndNamed) {
    const struct {
        const char* page;
        std::string said;
    } cases[] = {
        {"dialogs.html", "The page's scripts opened 3 dialogs, each answered OK at once: alert, confirm, prompt.\n"},
        // A page is left without asking: the browser shows no such dialog to a page
        // nobody has touched.
        {"leave.html", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.page);
        const RunResult result = Run({"out.bmp", server_.Url("/scripts/" + std::string(c.page)), "0"}, ScriptsOn());
        ASSERT_EQ(result.exitCode, 0) << result.Describe();
        BmpPicture picture;
        ASSERT_TRUE(LoadBmp(File("out.bmp"), picture));
        EXPECT_EQ(picture.At(100, 100), kGreen);
        // Each expected text carries its own line end, so the empty one means that nothing at all
        // was written.
        EXPECT_EQ(result.err, c.said);
    }
}

TEST_F(ScriptsTest, NoWindowOpensAndNoPermissionIsGiven) {
    // A browser that lets pages open windows (by its policy, say) gets each closed.
    const std::string allowing = File("popups-allowed");
    // With exec the browser takes the shell's place and keeps its process id, so whoever started
    // the wrapper holds the browser itself. "$@" passes every argument on unchanged, with the
    // extra switch after them.
    WriteFile(allowing, "#!/bin/sh\nexec /usr/lib/chromium/chromium \"$@\" --disable-popup-blocking\n");
    // A file just written has no execute permission, and without it the wrapper could not be
    // started through CHROME_PATH.
    std::filesystem::permissions(allowing, std::filesystem::perms::owner_all);
    const struct {
        const char* what;
        const char* page;
        std::vector<std::pair<std::string, std::string>> env;
        std::vector<Probe> probes;
        std::string said;
    } cases[] = {
        {"window.open", "popup.html", {}, {{100, 100, kGreen, "no window"}}, ""},
        {"window.open, the browser allowing it", "popup.html", {{"CHROME_PATH", allowing}},
         {{100, 100, kBlue, "a window, for a moment"}},
         "The page's scripts opened a window, closed at once.\n"},
        {"the permissions", "permissions.html", {},
         {{50, 50, kGreen, "geolocation"}, {150, 50, kGreen, "notifications"}, {250, 50, kGreen, "camera"},
          {350, 50, kGreen, "microphone"}},
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Only the case with the wrapper sets an environment, so only that one is passed over
        // where this browser is not installed; the others run with whatever browser is found.
        if (!c.env.empty() && ::access("/usr/lib/chromium/chromium", X_OK) != 0)
            continue;  // the wrapper starts Debian's browser
        const RunResult result = Run({"out.bmp", server_.Url("/scripts/" + std::string(c.page)), "0"}, ScriptsOn(c.env));
        ASSERT_EQ(result.exitCode, 0) << result.Describe();
        BmpPicture picture;
        ASSERT_TRUE(LoadBmp(File("out.bmp"), picture));
        ExpectPixels(picture, c.probes);
        EXPECT_EQ(result.err, c.said);
    }
}

TEST_F(ScriptsTest, AScriptThatNeverYieldsIsEndedAndTheRunFails) {
    for (const char* page : {"loop.html", "timer-loop.html"}) {
        SCOPED_TRACE(page);
        RunOptions options = ScriptsOn();
        options.limit = 90s;  // far past the 25 s of the limit: a machine may be slow
        const RunResult result = Run({"out.bmp", server_.Url("/scripts/" + std::string(page)), "3"}, options);
        // The code is 2 here, where a refused setting gives 1, so a caller can tell the two apart.
        EXPECT_EQ(result.exitCode, 2) << result.Describe();
        EXPECT_EQ(result.err, "The page's script kept its renderer busy for 25 s without a pause, and was ended; "
                              "the page is not drawn.\n");
        EXPECT_FALSE(std::filesystem::exists(File("out.bmp")));
    }
}

// The batch's options reach its workers, and a page's notice its row of the report.
TEST_F(ScriptsTest, TheBatchRunsScriptsAndWaitsAsTheSingleRunDoes) {
    const struct {
        const char* what;
        std::vector<std::string> args;
        const char* page;
        Rgb block;
        std::string message;
    } cases[] = {
        {"scripts off", {}, "built.html", kYellow, kScriptsOff},
        {"--scripts --wait-for", {"--scripts", "--wait-for", "body > #done"}, "appear.html", kGreen, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Both cases write out/1.bmp, so a picture left by the first could otherwise be taken for
        // the second's.
        std::filesystem::remove_all(File("out"));
        WriteFile(File("list"), server_.Url("/scripts/" + std::string(c.page)) + "\n");
        std::vector<std::string> args = {"--jobs", "1", "--report", "report.tsv"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.insert(args.end(), {"out", "list"});
        // Kept in a variable because its tmpDir is looked at once the batch has ended.
        RunOptions options = Options();
        const RunResult batch = RunProgram(TARVELO_BATCH_BINARY, args, options);
        EXPECT_TRUE(NothingLeftBehind(options.tmpDir));
        ASSERT_EQ(batch.exitCode, 0) << batch.Describe();
        BmpPicture picture;
        ASSERT_TRUE(LoadBmp(File("out/1.bmp"), picture));
        EXPECT_EQ(picture.At(100, 100), c.block);
        std::istringstream report(ReadFile(File("report.tsv")));
        std::string header, row;
        std::getline(report, header);
        std::getline(report, row);
        // The message is the last column, so it is what follows the last tab. A row ending in a
        // tab gives "", as the second case expects. With no tab at all, npos + 1 wraps to 0 and
        // the whole row is compared, which fails unless the row itself is empty.
        EXPECT_EQ(row.substr(row.rfind('\t') + 1), c.message) << row;
    }
}

}  // namespace

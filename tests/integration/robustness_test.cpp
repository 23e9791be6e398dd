// Runs that are interrupted, whose browser dies, whose page never finishes or is
// too large: how each ends (exit code, message), that an existing picture is left
// as it was, and that nothing of the browser outlives the run. (Normal and failed
// runs are checked for leftovers case by case in bad_input_test.cpp.)
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/TarveloTest.h"

extern char** environ;

using namespace tarvelo::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kFixtures = TARVELO_FIXTURES "/robustness";
const std::string kPrevious = "the previous picture";

// What may stay in a run's TMPDIR: Qt's runtime folder (runtime-<user>), made when
// XDG_RUNTIME_DIR is not set and meant to be reused.
std::vector<std::string> LeftIn(const std::string& tmpDir) {
    std::vector<std::string> left;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(tmpDir, ignored)) {
        const std::string name = entry.path().filename();
        if (name.rfind("runtime-", 0) != 0) left.push_back(name);
    }
    return left;
}

// No process of the run a second after it ended (any left are killed, so that no
// later test inherits them).
::testing::AssertionResult NoProcessWithin(const std::string& tmpDir, std::chrono::milliseconds bound = 1000ms) {
    const auto end = Clock::now() + bound;
    std::vector<RunProcess> alive = ProcessesOf(tmpDir);
    while (!alive.empty() && Clock::now() < end) {
        std::this_thread::sleep_for(20ms);
        alive = ProcessesOf(tmpDir);
    }
    if (alive.empty()) return ::testing::AssertionSuccess();
    auto failure = ::testing::AssertionFailure() << "still running after " << bound.count() << " ms:";
    for (const RunProcess& p : alive) {
        failure << "\n  " << p.pid << " " << p.cmdline.substr(0, 120);
        ::kill(p.pid, SIGKILL);
    }
    return failure;
}

::testing::AssertionResult NothingLeft(const std::string& tmpDir) {
    if (auto processes = NoProcessWithin(tmpDir); !processes) return processes;
    const std::vector<std::string> left = LeftIn(tmpDir);
    if (left.empty()) return ::testing::AssertionSuccess();
    auto failure = ::testing::AssertionFailure() << "left in " << tmpDir << ":";
    for (const std::string& name : left) failure << " " << name;
    return failure;
}

// The entries of a run's folder other than its TMPDIR: no temporary picture stays.
std::vector<std::string> Entries(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename() != "t") names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// tarvelo in the background with its step trace on, so that a test can act at a
// chosen step: its standard output and error come through one pipe.
class Background {
public:
    Background(const std::vector<std::string>& args, const std::string& cwd, const std::string& tmpDir,
               std::vector<std::string> extraEnv = {}) {
        std::vector<std::string> env;
        for (char** entry = environ; *entry; ++entry) {
            const std::string e = *entry;
            bool dropped = false;
            for (const char* name : {"DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM=", "TMPDIR=", "TARVELO_"})
                dropped = dropped || e.rfind(name, 0) == 0;
            if (!dropped) env.push_back(e);
        }
        env.push_back("TMPDIR=" + tmpDir);
        env.push_back("TARVELO_TRACE=1");
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
        std::vector<std::string> argv = {TARVELO_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> argvPtrs, envPtrs;
        for (std::string& a : argv) argvPtrs.push_back(a.data());
        argvPtrs.push_back(nullptr);
        for (std::string& e : env) envPtrs.push_back(e.data());
        envPtrs.push_back(nullptr);

        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, out[1], 2);
        posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t none, defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGCHLD}) sigaddset(&defaults, s);
        posix_spawnattr_setpgroup(&attr, 0);  // a group of its own, as a shell's job
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        const int spawned = posix_spawn(&pid_, argvPtrs[0], &actions, &attr, argvPtrs.data(), envPtrs.data());
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        ::close(out[1]);
        fd_ = out[0];
        if (spawned != 0) {
            pid_ = -1;
            throw std::runtime_error(std::string("cannot start " TARVELO_BINARY ": ") + strerror(spawned));
        }
    }
    ~Background() {
        if (pid_ > 0 && !ended_) {
            ::kill(-pid_, SIGKILL);
            ::kill(pid_, SIGKILL);
            while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
        ::close(fd_);
    }
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

    pid_t Pid() const { return pid_; }
    const std::string& Output() const { return output_; }

    // True once the output holds text; false when the run ended or time ran out first.
    bool WaitFor(const std::string& text, std::chrono::milliseconds limit = 30000ms) {
        const auto end = Clock::now() + limit;
        while (!Contains(output_, text)) {
            if (Clock::now() >= end || !ReadSome(50)) return Contains(output_, text);
        }
        return true;
    }

    struct Ending {
        int exitCode = -1;  // -1 when ended by a signal or not at all
        int signal = 0;
        bool ended = false;
        Clock::duration after{};  // from the call to its end
        std::string Describe(const std::string& output) const {
            return "exit code " + std::to_string(exitCode) + ", signal " + std::to_string(signal) +
                   (ended ? "" : ", DID NOT END") + "\n--- output ---\n" + output;
        }
    };

    // Waits for the end (killing the run beyond limit) and reads the rest of the output.
    Ending Wait(std::chrono::milliseconds limit = 20000ms) {
        Ending ending;
        const auto start = Clock::now();
        int status = 0;
        while (!ended_) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                ended_ = true;
                ending.ended = true;
                ending.after = Clock::now() - start;
                break;
            }
            if (Clock::now() - start >= limit) {
                ::kill(-pid_, SIGKILL);
                ::kill(pid_, SIGKILL);
                while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
                }
                ended_ = true;
                return ending;
            }
            ReadSome(20);
        }
        // The browser's output goes to its log, so the pipe closes with the program;
        // a stray holder of it is not waited for long.
        const auto drainEnd = Clock::now() + 2s;
        while (ReadSome(50) && Clock::now() < drainEnd) {
        }
        if (WIFEXITED(status)) ending.exitCode = WEXITSTATUS(status);
        if (WIFSIGNALED(status)) ending.signal = WTERMSIG(status);
        return ending;
    }

private:
    // False at the end of the output.
    bool ReadSome(int timeoutMs) {
        pollfd fd = {fd_, POLLIN, 0};
        const int ready = ::poll(&fd, 1, timeoutMs);
        if (ready < 0) return errno == EINTR;
        if (ready == 0) return true;
        char buffer[8192];
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n > 0) output_.append(buffer, size_t(n));
        return n > 0 || (n < 0 && errno == EINTR);
    }

    pid_t pid_ = -1;
    int fd_ = -1;
    bool ended_ = false;
    std::string output_;
};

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
    struct Moment {
        const char* name;
        std::string url;
        std::string delay;
        std::string step;  // acted on once the trace shows it; empty: once the page is asked for
    };
    const std::vector<Moment> moments = {
        {"while the browser starts", server_.Url("/robustness/page.html"), "0", "browser start"},
        {"during the load", server_.Url("/stalled"), "0", ""},
        {"during the delay", server_.Url("/robustness/page.html"), "60", "document complete"},
        {"while the picture is written", server_.Url("/robustness/long.html"), "0", "band written"},
    };
    int stalledRequests = 0;
    for (const Moment& moment : moments) {
        for (const auto& [signal, code] : {std::pair{SIGINT, 130}, std::pair{SIGTERM, 143}}) {
            SCOPED_TRACE(std::string(moment.name) + ", " + strsignal(signal));
            const std::string folder = NewRunFolder();
            WriteFile(folder + "/out.bmp", kPrevious);
            Background run({"out.bmp", moment.url, moment.delay}, folder, folder + "/t");
            if (moment.step.empty())
                ASSERT_TRUE(server_.WaitForRequest("/stalled", 30000, ++stalledRequests)) << run.Output();
            else
                ASSERT_TRUE(run.WaitFor(moment.step)) << run.Output();
            // Ctrl-C reaches the terminal's whole foreground group; kill, the process.
            ::kill(signal == SIGINT ? -run.Pid() : run.Pid(), signal);
            const Background::Ending ending = run.Wait();
            ASSERT_TRUE(ending.ended) << ending.Describe(run.Output());
            EXPECT_EQ(ending.exitCode, code) << ending.Describe(run.Output());
            EXPECT_LT(ending.after, 10s);
            EXPECT_TRUE(NothingLeft(folder + "/t"));
            EXPECT_EQ(ReadFile(folder + "/out.bmp"), kPrevious);
            EXPECT_EQ(Entries(folder), std::vector<std::string>{"out.bmp"});
        }
    }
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

    RunOptions options;
    options.cwd = folder;
    options.tmpDir = tmpDir;
    options.limit = 30s;
    const RunResult run = RunTarvelo({"out.bmp", server_.Url("/robustness/page.html"), "0"}, options);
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
        {
            Background run({"out.bmp", server_.Url("/robustness/page.html"), "60"}, folder, tmpDir);
            ASSERT_TRUE(run.WaitFor("document complete")) << run.Output();
            ASSERT_FALSE(ProcessesOf(tmpDir).empty());
            ::kill(run.Pid(), SIGKILL);
            const Background::Ending ending = run.Wait();
            EXPECT_EQ(ending.signal, SIGKILL) << ending.Describe(run.Output());
        }
        // The browser dies with its parent (PR_SET_PDEATHSIG), its helpers and crash handler with it.
        EXPECT_TRUE(NoProcessWithin(tmpDir));
        const std::vector<std::string> left = LeftIn(tmpDir);
        const auto profiles = std::count_if(left.begin(), left.end(), [](const std::string& name) {
            return name.rfind("tarvelo-profile-", 0) == 0;
        });
        EXPECT_EQ(profiles, 1);
        // The full browser's singleton folder lies beside it (the headless shell has none).
        EXPECT_LE(left.size(), longTmp ? 2u : 1u);
        EXPECT_EQ(ReadFile(folder + "/out.bmp"), kPrevious);

        // The next start with the same TMPDIR removes what the dead run left.
        RunOptions options;
        options.cwd = folder;
        options.tmpDir = tmpDir;
        options.limit = 30s;
        const RunResult next = RunTarvelo({"next.bmp", server_.Url("/robustness/page.html"), "0"}, options);
        EXPECT_EQ(next.exitCode, 0) << next.Describe();
        EXPECT_TRUE(NothingLeft(tmpDir));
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
    };
    for (const Death& death : deaths) {
        SCOPED_TRACE(death.what);
        const std::string folder = NewRunFolder();
        const std::string tmpDir = folder + "/t";
        WriteFile(folder + "/out.bmp", kPrevious);
        Background run({"out.bmp", server_.Url("/robustness/" + death.page), death.delay}, folder, tmpDir);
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
        const Background::Ending ending = run.Wait();
        ASSERT_TRUE(ending.ended) << ending.Describe(run.Output());
        EXPECT_EQ(ending.exitCode, 2) << ending.Describe(run.Output());
        EXPECT_LT(ending.after, 10s);
        EXPECT_TRUE(Contains(run.Output(), death.said)) << run.Output();
        EXPECT_TRUE(NothingLeft(tmpDir));
        EXPECT_EQ(ReadFile(folder + "/out.bmp"), kPrevious);
        EXPECT_EQ(Entries(folder), std::vector<std::string>{"out.bmp"});
    }
}

RunOptions ShortLoadLimit(const std::string& folder) {
    RunOptions options;
    options.cwd = folder;
    options.tmpDir = folder + "/t";
    options.env = {{"TARVELO_TEST_LOAD_LIMIT_MS", "1500"}};
    options.limit = 20s;  // 1.5 s, the stop, the capture: far less
    return options;
}

TEST_F(RobustTest, PageThatNeverFinishesIsStoppedAndCapturedAsFarAsItCame) {
    server_.Route("/stalled", Stalled("stalled.html", "<!-- the server stalls here"));
    server_.Route("/robustness/never.png", Silent());
    struct Case {
        std::string path;
        bool restNotDrawn;  // below the block: the rest of the page, which never arrived
    };
    for (const Case& c : {Case{"/stalled", true}, Case{"/robustness/stalled-image.html", false}}) {
        const std::string& path = c.path;
        SCOPED_TRACE(path);
        const std::string folder = NewRunFolder();
        const RunResult result = RunTarvelo({"out.bmp", server_.Url(path), "0"}, ShortLoadLimit(folder));
        ASSERT_EQ(result.exitCode, 0) << result.Describe();
        EXPECT_TRUE(Contains(result.err, "The page had not finished loading after 1.5 seconds")) << result.err;
        EXPECT_TRUE(NothingLeft(folder + "/t"));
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

TEST_F(RobustTest, PageOfWhichNothingArrivesEndsWithCode2) {
    HttpResponse headersOnly = Stalled("stalled.html", "<!DOCTYPE");
    server_.Route("/silent", Silent());
    server_.Route("/headers-only", headersOnly);
    struct Case {
        std::string path;
        std::string said;
    };
    const std::vector<Case> cases = {
        {"/silent", "Cannot load " + server_.Url("/silent")},
        {"/headers-only", "The page has no size to capture."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string folder = NewRunFolder();
        WriteFile(folder + "/out.bmp", kPrevious);
        const RunResult result = RunTarvelo({"out.bmp", server_.Url(c.path), "0"}, ShortLoadLimit(folder));
        EXPECT_EQ(result.exitCode, 2) << result.Describe();
        EXPECT_TRUE(Contains(result.err, c.said)) << result.err;
        EXPECT_TRUE(NothingLeft(folder + "/t"));
        EXPECT_EQ(ReadFile(folder + "/out.bmp"), kPrevious);
        EXPECT_EQ(Entries(folder), std::vector<std::string>{"out.bmp"});
    }
}

TEST_F(RobustTest, PageTooLargeForABmpFileIsRefusedBeforeAnythingIsWritten) {
    for (const bool existing : {false, true}) {
        SCOPED_TRACE(existing ? "over an existing file" : "no file before");
        const std::string folder = NewRunFolder();
        if (existing) WriteFile(folder + "/out.bmp", kPrevious);
        RunOptions options;
        options.cwd = folder;
        options.tmpDir = folder + "/t";
        options.limit = 30s;  // drawing 5 GB would take far longer
        const RunResult result = RunTarvelo({"out.bmp", server_.Url("/robustness/huge.html"), "0"}, options);
        EXPECT_EQ(result.exitCode, 2) << result.Describe();
        // The page's measured size, not the viewport's.
        EXPECT_EQ(result.err,
                  "The page is 1280 x 1000000 pixels; that picture is too large to write as a BMP file.\n");
        EXPECT_TRUE(NothingLeft(folder + "/t"));
        if (existing) {
            EXPECT_EQ(ReadFile(folder + "/out.bmp"), kPrevious);
            EXPECT_EQ(Entries(folder), std::vector<std::string>{"out.bmp"});
        } else {
            EXPECT_EQ(Entries(folder), std::vector<std::string>{});
        }
    }
}

// Large, but within a BMP file and memory: drawn whole, though one capture of its
// rows is more than Qt's picture decoder takes unless told (128 MB).
TEST_F(RobustTest, WidePageThatFitsIsDrawnWhole) {
    const std::string folder = NewRunFolder();
    RunOptions options;
    options.cwd = folder;
    options.tmpDir = folder + "/t";
    options.limit = 60s;
    const RunResult result = RunTarvelo({"out.bmp", server_.Url("/robustness/wide.html"), "0"}, options);
    ASSERT_EQ(result.exitCode, 0) << result.Describe();
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(NothingLeft(folder + "/t"));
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

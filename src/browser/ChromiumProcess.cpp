#include "browser/ChromiumProcess.h"

#include "browser/Bands.h"
#include "browser/NetworkSwitches.h"
#include "common/Errors.h"
#include "common/ScriptsSetting.h"
#include "common/Trace.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tarvelo::browser {
namespace {

constexpr const char* kLogName = "browser.log";

bool IsExecutable(const std::string& path) {
    struct stat info;
    return !path.empty() && stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           access(path.c_str(), X_OK) == 0;
}

bool IsScript(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    char magic[2] = {};
    return file.read(magic, 2) && magic[0] == '#' && magic[1] == '!';
}

// Wrapper scripts (Debian's /usr/bin/chromium) start the real binary after reading
// system-wide flag files; starting the binary directly saves a shell and keeps our
// switches the only ones. A script of another name is the user's own, started as it is.
std::string RealBinary(const std::string& found) {
    if (!IsScript(found))
        return found;
    const std::string name = found.substr(found.rfind('/') + 1);
    std::vector<std::string> candidates = {"/usr/lib/chromium/" + name, "/usr/lib/chromium-browser/" + name};
    if (name.rfind("google-chrome", 0) == 0)
        candidates.push_back("/opt/google/chrome/chrome");
    for (const std::string& candidate : candidates) {
        if (IsExecutable(candidate))
            return candidate;
    }
    return found;
}

// Chromium's headless shell keeps a profile only when it is given one.
bool IsHeadlessShell(const std::string& binary) {
    return binary.substr(binary.rfind('/') + 1).find("headless-shell") != std::string::npos;
}

}  // namespace

std::string FindChromium() {
    if (const char* configured = std::getenv("CHROME_PATH"); configured && *configured)
        return IsExecutable(configured) ? RealBinary(configured) : std::string();
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/local/bin:/usr/bin:/bin");
    std::vector<std::string> folders;
    for (std::string dir; std::getline(dirs, dir, ':');)
        folders.push_back(dir.empty() ? "." : dir);
    // The full browser comes first: its headless mode draws a page exactly as the
    // desktop browser shows it. The headless shell starts faster but picks other
    // fonts, lays web fonts out differently and hovers over the page's top-left
    // corner, so it is only a fallback.
    for (const char* name : {"chromium", "chromium-browser", "google-chrome", "google-chrome-stable",
                             "chromium-headless-shell", "chrome-headless-shell"}) {
        for (const std::string& dir : folders) {
            const std::string candidate = dir + "/" + name;
            if (IsExecutable(candidate))
                return RealBinary(candidate);
        }
    }
    return {};
}

std::vector<std::string> ChromiumSwitches(const std::string& profileDir, bool asRoot, bool headlessShell,
                                          StartPage start) {
    std::vector<std::string> switches = {
        "--headless",                      // nobody sees the renderer
        "--remote-debugging-pipe",         // DevTools on fds 3 and 4; no port for others to use
        "--disable-gpu",                   // no accelerator here; software drawing is exact
        "--hide-scrollbars",               // no scroll bar in any frame of the picture
        // Page scripts never run, frames of other sites too; the main frame paints all
        // of the page, not only its viewport, so bands below it draw from one layout.
        // A headless browser has no pointing device, so pages would get their touch
        // styles: hover and pointer media features answer as for a desktop mouse
        // (2: hover, 4: fine), in every frame's renderer. (With TARVELO_SCRIPTS=on, scripts run.)
        std::string("--blink-settings=") + (PageScriptsOn() ? "" : "scriptEnabled=false,") +
            "mainFrameClipsContent=false,"
            "primaryHoverType=2,availableHoverTypes=2,primaryPointerType=4,availablePointerTypes=4",
        "--mute-audio",                    // no sound is ever played
        "--autoplay-policy=no-user-gesture-required",  // video clips play, so a frame is drawn
        "--no-first-run",                  // no welcome pages
        "--no-default-browser-check",
        "--disable-background-networking", // no requests of the browser's own
        "--disable-component-update",
        "--disable-sync",
        "--disable-breakpad",              // a crash is reported by us, not uploaded
        // Nor does anything a window of the desktop browser would need: each new
        // window (one a browser context) preloads its address bar's popups in
        // renderers of their own, and a spare renderer waits beside each context's
        // own, to be thrown away with it.
        "--disable-features=MediaRouter,OptimizationHints,Translate,WebUIOmniboxPopup,WebUIOmniboxAimPopup,"
        "SpareRendererForSitePerProcess",
        // Every tile of a band fits, so none is left out of a wide page's picture.
        "--force-gpu-mem-available-mb=" + std::to_string(kTileMemoryMb),
    };
    // No state between runs: the headless shell without a profile keeps everything in
    // memory and writes no file; the full browser gets a fresh profile each run.
    if (!headlessShell)
        switches.push_back("--user-data-dir=" + profileDir);
    if (asRoot)
        switches.push_back("--no-sandbox");  // the sandbox refuses to start as root
    for (std::string& s : NetworkSwitches())  // the settings' user agent and proxies
        switches.push_back(std::move(s));
    // Its first window's tab and renderer would wait unused beside each context's own,
    // and cost a tenth of a second of processor at every start. The headless shell
    // knows no such switch and keeps its page.
    if (start == StartPage::None && !headlessShell)
        switches.push_back("--no-startup-window");
    else
        switches.push_back("about:blank");   // the page that the job drives
    return switches;
}

namespace {

[[noreturn]] void CannotStart(const std::string& why) {
    throw EStartError("Cannot start the web renderer: " + why);
}

// Why the path is no program to start, as the end of a sentence; empty when it is one.
std::string WhyNoProgram(const std::string& path) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0)
        return errno == ENOENT || errno == ENOTDIR ? "which does not exist"
                                                   : std::string("which cannot be reached: ") + std::strerror(errno);
    if (S_ISDIR(info.st_mode))
        return "which is a folder, not a program";
    if (!S_ISREG(info.st_mode))
        return "which is not a file";
    if (access(path.c_str(), X_OK) != 0)
        return "which is not executable";
    return {};
}

// The browser's program; EStartError naming why when there is none.
std::string BrowserBinary() {
    // The user named one: a mistake in the name is theirs to see, not a missing package.
    if (const char* configured = std::getenv("CHROME_PATH"); configured && *configured)
        if (const std::string why = WhyNoProgram(configured); !why.empty())
            CannotStart("CHROME_PATH names " + std::string(configured) + ", " + why);
    std::string binary = FindChromium();
    if (binary.empty())
        CannotStart("no Chromium was found (install the chromium package, or set CHROME_PATH to the browser's "
                    "program)");
    return binary;
}

// The browser's process and the parent's ends of the DevTools pipe.
struct Started {
    pid_t pid;
    int readFd;
    int writeFd;
};

// Starts args[0] in a process group of its own, with the DevTools pipe on fds 3
// and 4 and its output in the log; EStartError when it cannot be started.
Started StartProcess(std::vector<std::string> args, std::vector<std::string> environment,
                     const std::string& logPath) {
    // Built before the fork: the child may not allocate.
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : environment)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    // The third pipe tells why exec failed, and closes unread when it succeeds: a
    // program that cannot be run is named as such, not as a browser that died.
    int toChild[2] = {-1, -1}, fromChild[2] = {-1, -1}, execReport[2] = {-1, -1};
    if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0 || pipe2(execReport, O_CLOEXEC) != 0) {
        const int error = errno;
        for (int fd : {toChild[0], toChild[1], fromChild[0], fromChild[1]})
            if (fd >= 0)
                ::close(fd);
        CannotStart(std::strerror(error));
    }
    // A larger pipe moves a screenshot reply in fewer reads.
    fcntl(fromChild[0], F_SETPIPE_SZ, 1 << 20);
    const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const pid_t parent = getpid();

    pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec.
        setpgid(0, 0);  // Ctrl-C reaches Tarvelo, which closes the browser itself
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(1);
        const int in = fcntl(toChild[0], F_DUPFD, 10);
        const int out = fcntl(fromChild[1], F_DUPFD, 10);
        const int report = fcntl(execReport[1], F_DUPFD, 10);
        dup2(devNull, 0);
        dup2(log >= 0 ? log : devNull, 1);
        dup2(log >= 0 ? log : devNull, 2);
        dup2(in, 3);
        dup2(out, 4);
        dup3(report, 5, O_CLOEXEC);
        syscall(SYS_close_range, 6U, ~0U, 0U);
        signal(SIGPIPE, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execve(argv[0], argv.data(), envp.data());
        const int error = errno;
        [[maybe_unused]] const ssize_t n = ::write(5, &error, sizeof error);
        _exit(127);
    }
    const int forkError = errno;
    for (int fd : {toChild[0], fromChild[1], execReport[1], log, devNull})
        if (fd >= 0)
            ::close(fd);
    // Nothing to read: the program runs.
    int execError = 0;
    if (pid > 0) {
        ssize_t n;
        while ((n = ::read(execReport[0], &execError, sizeof execError)) < 0 && errno == EINTR) {
        }
        if (n == ssize_t(sizeof execError)) {
            while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        } else {
            execError = 0;
        }
    }
    ::close(execReport[0]);
    if (pid < 0 || execError != 0) {
        ::close(toChild[1]);
        ::close(fromChild[0]);
        CannotStart(pid < 0 ? std::string(std::strerror(forkError))
                            : "cannot run " + args[0] + ": " + std::strerror(execError));
    }
    setpgid(pid, pid);
    return {pid, fromChild[0], toChild[1]};
}

}  // namespace

ChromiumProcess::ChromiumProcess(StartPage start) {
    const std::string binary = BrowserBinary();
    profile_.emplace();
    std::vector<std::string> args = {binary};
    for (std::string& s : ChromiumSwitches(profile_->Path(), geteuid() == 0, IsHeadlessShell(binary), start))
        args.push_back(std::move(s));
    // A start that fails takes the folder with it: a constructor that throws runs no
    // destructor of its own, but its members' do.
    const Started started = StartProcess(std::move(args), WithoutSecrets(profile_->BrowserEnvironment()),
                                         profile_->Path() + "/" + kLogName);
    pid_ = started.pid;
    readFd_ = started.readFd;
    writeFd_ = started.writeFd;
}

ChromiumProcess::~ChromiumProcess() {
    Stop();
    if (readFd_ >= 0)
        ::close(readFd_);
    if (writeFd_ >= 0)
        ::close(writeFd_);
}

void ChromiumProcess::Stop() {
    if (pid_ > 0) {
        // The whole group: the browser's helpers die with it even when it has gone.
        kill(-pid_, SIGKILL);
        Trace("group killed");
        KillProcessesUsing(profile_->Path());
        Trace("crash handler killed");
        while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }
    profile_.reset();
}

std::string ChromiumProcess::LogTail() const {
    if (!profile_)
        return {};
    std::ifstream file(profile_->Path() + "/" + kLogName);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) {
        lines.push_back(line);
        if (lines.size() > 6)
            lines.erase(lines.begin());
    }
    std::string tail;
    for (const std::string& line : lines)
        tail += line + "\n";
    return tail;
}

}  // namespace tarvelo::browser

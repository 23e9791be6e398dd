#include "browser/ChromiumProcess.h"

#include "browser/Bands.h"
#include "common/Errors.h"
#include "common/FolderLock.h"
#include "common/RuntimeFolder.h"
#include "common/Trace.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string_view>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tarvelo::browser {
namespace {

constexpr const char* kProfilePrefix = "tarvelo-profile-";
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

bool IsFolder(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool IsFile(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Where the user's own data lies, fonts among them; empty when there is no home.
std::string UserDataDir() {
    if (const char* dir = std::getenv("XDG_DATA_HOME"); dir && *dir)
        return dir;
    if (const char* home = std::getenv("HOME"); home && *home)
        return std::string(home) + "/.local/share";
    return {};
}

bool WritableDir(const char* dir) {
    struct stat info;
    return dir && *dir && stat(dir, &info) == 0 && S_ISDIR(info.st_mode) && access(dir, W_OK | X_OK) == 0;
}

// Only our own real folders are cleaned up: in a shared temporary folder another
// user could name a folder like ours, or swap one for a link, to steer a removal.
bool OwnFolder(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == geteuid();
}

// Where profile folders go: $TMPDIR when the user set one; else memory-backed
// runtime space, since a profile lives for one run and writing it to a disk (and
// discarding it there) only costs time; else /tmp.
std::string TempDir() {
    if (const char* dir = std::getenv("TMPDIR"); dir && *dir)
        return dir;
    for (const char* dir : {UserRuntimeDir(), "/dev/shm"})
        if (WritableDir(dir))
            return dir;
    return "/tmp";
}

// Chromium makes a folder for its singleton socket in its TMPDIR, and a socket's
// path holds fewer bytes than sun_path.
bool SocketFitsIn(const std::string& dir) {
    return (dir + "/org.chromium.Chromium.XXXXXX/SingletonSocket").size() < sizeof(sockaddr_un{}.sun_path);
}

std::string LinkTarget(const std::string& path) {
    char target[4096];
    const ssize_t n = readlink(path.c_str(), target, sizeof target);
    return n > 0 ? std::string(target, size_t(n)) : std::string();
}

// The folder of a profile's singleton socket, also when it lies outside the profile:
// the profile links to the socket, and the folder holds the same cookie link.
void RemoveSingletonFolder(const std::string& profileDir) {
    const std::string socket = LinkTarget(profileDir + "/SingletonSocket");
    const size_t slash = socket.rfind('/');
    const std::string cookie = LinkTarget(profileDir + "/SingletonCookie");
    if (slash == std::string::npos || slash == 0 || cookie.empty())
        return;
    const std::string folder = socket.substr(0, slash);
    if (OwnFolder(folder) && LinkTarget(folder + "/SingletonCookie") == cookie)
        RemoveTree(folder);
}

// The browser's crash handler leaves the process group and its parent; it is
// found by the profile folder on its command line.
void KillProcessesUsing(const std::string& profileDir) {
    DIR* proc = opendir("/proc");
    if (!proc)
        return;
    std::vector<char> cmdline(1 << 16);
    while (dirent* entry = readdir(proc)) {
        const pid_t pid = pid_t(std::atol(entry->d_name));
        if (pid <= 0 || pid == getpid())
            continue;
        // Plain reads: a process may end between open and read, and that is no error.
        const int fd = ::open((std::string("/proc/") + entry->d_name + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        const ssize_t n = ::read(fd, cmdline.data(), cmdline.size());
        ::close(fd);
        if (n > 0 && std::string_view(cmdline.data(), size_t(n)).find(profileDir) != std::string_view::npos)
            kill(pid, SIGKILL);
    }
    closedir(proc);
}

bool ProcessAlive(pid_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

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
        // (2: hover, 4: fine), in every frame's renderer.
        "--blink-settings=scriptEnabled=false,mainFrameClipsContent=false,"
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
    // Its first window's tab and renderer would wait unused beside each context's own,
    // and cost a tenth of a second of processor at every start. The headless shell
    // knows no such switch and keeps its page.
    if (start == StartPage::None && !headlessShell)
        switches.push_back("--no-startup-window");
    else
        switches.push_back("about:blank");   // the page that the job drives
    return switches;
}

void RemoveStaleProfiles() { RemoveStaleProfiles(TempDir()); }

void RemoveStaleProfiles(const std::string& tempDir) {
    DIR* dir = opendir(tempDir.c_str());
    if (!dir)
        return;
    const size_t prefixLength = std::strlen(kProfilePrefix);
    while (dirent* entry = readdir(dir)) {
        if (std::strncmp(entry->d_name, kProfilePrefix, prefixLength) != 0)
            continue;
        const std::string folder = tempDir + "/" + entry->d_name;
        if (!OwnFolder(folder))
            continue;
        const pid_t owner = pid_t(std::atol(entry->d_name + prefixLength));
        if (FolderLockFree(folder).value_or(!ProcessAlive(owner))) {
            KillProcessesUsing(folder);
            RemoveSingletonFolder(folder);
            RemoveTree(folder);
        }
    }
    closedir(dir);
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

// The user's own fonts lie in their data folder, which is not the browser's: its
// fontconfig is told of them by their real path (a link's would give root a new
// entry in the system's font cache each run).
void KeepUserFonts(const std::string& configDir) {
    const std::string userData = UserDataDir();
    if (userData.empty() || !IsFolder(userData + "/fonts"))
        return;
    std::string folder;
    for (const char c : userData + "/fonts")
        folder += c == '&' ? "&amp;" : c == '<' ? "&lt;" : c == '>' ? "&gt;" : std::string(1, c);
    mkdir(configDir.c_str(), 0700);
    mkdir((configDir + "/fontconfig").c_str(), 0700);
    std::ofstream(configDir + "/fontconfig/fonts.conf")
        << "<?xml version=\"1.0\"?>\n<fontconfig><dir>" << folder << "</dir></fontconfig>\n";
}

// A certificate database the user has in their data folder holds the certificates
// they trust: the browser gets it through a link. It only reads a database that
// exists, where it would fill an empty folder, so one without its file is left out.
void KeepUserCertificates(const std::string& dataDir) {
    const std::string userData = UserDataDir();
    if (userData.empty() || !IsFile(userData + "/pki/nssdb/cert9.db"))
        return;
    mkdir(dataDir.c_str(), 0700);
    // Without the link the browser makes a database of its own, trusting fewer sites.
    [[maybe_unused]] const int linked = symlink((userData + "/pki").c_str(), (dataDir + "/pki").c_str());
}

// A run's own folder, held by its lock for as long as the run lives, and the
// environment that sends the browser's files into it.
struct RunFolder {
    std::string profileDir;
    int lockFd = -1;
    std::vector<std::string> environment;
};

// Makes the run's folder and takes its lock; EStartError when no folder can be made.
RunFolder PrepareRunFolder() {
    const std::string tempDir = TempDir();
    RemoveStaleProfiles(tempDir);
    std::string pattern = tempDir + "/" + kProfilePrefix + std::to_string(getpid()) + "-XXXXXX";
    if (!mkdtemp(pattern.data()))
        CannotStart("cannot create a profile folder in " + tempDir + ": " + std::strerror(errno));
    RunFolder run;
    run.profileDir = pattern;
    run.lockFd = HoldFolderLock(run.profileDir);

    // The browser's own temporary files (its singleton socket among them) go inside
    // the profile folder, so they go with it. From a TMPDIR so long that the socket's
    // path would not fit there, they go to TMPDIR itself (or /tmp), and the socket's
    // folder is removed with the profile.
    std::string browserTemp = run.profileDir + "/tmp";
    if (SocketFitsIn(browserTemp))
        mkdir(browserTemp.c_str(), 0700);
    else
        browserTemp = SocketFitsIn(tempDir) ? tempDir : "/tmp";
    // So do the user's folders it would write in: configuration and cache (the crash
    // handler's, which is then found by the profile's path), data (the certificate
    // database made at the first secure page) and runtime files (dconf's, the sound
    // client's).
    const std::string config = run.profileDir + "/config";
    const std::string data = run.profileDir + "/data";
    const std::string runtime = run.profileDir + "/runtime";
    mkdir(runtime.c_str(), 0700);
    KeepUserFonts(config);
    KeepUserCertificates(data);
    const std::pair<std::string, std::string> own[] = {
        {"TMPDIR", browserTemp},
        {"XDG_CONFIG_HOME", config},
        {"XDG_CACHE_HOME", run.profileDir + "/cache"},
        {"XDG_DATA_HOME", data},
        {"XDG_STATE_HOME", run.profileDir + "/state"},
        {"XDG_RUNTIME_DIR", runtime},
    };
    for (const auto& [name, value] : own)
        run.environment.push_back(name + "=" + value);
    for (char** entry = environ; *entry; ++entry) {
        const std::string_view text(*entry);
        if (std::none_of(std::begin(own), std::end(own),
                         [&](const auto& o) { return text.starts_with(o.first + "="); }))
            run.environment.emplace_back(*entry);
    }
    return run;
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
    RunFolder run = PrepareRunFolder();
    profileDir_ = run.profileDir;
    lockFd_ = run.lockFd;
    std::vector<std::string> args = {binary};
    for (std::string& s : ChromiumSwitches(profileDir_, geteuid() == 0, IsHeadlessShell(binary), start))
        args.push_back(std::move(s));
    try {
        const Started started = StartProcess(std::move(args), std::move(run.environment),
                                             profileDir_ + "/" + kLogName);
        pid_ = started.pid;
        readFd_ = started.readFd;
        writeFd_ = started.writeFd;
    } catch (const EStartError&) {
        // No destructor runs for a constructor that throws: the folder goes now.
        Stop();
        throw;
    }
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
        KillProcessesUsing(profileDir_);
        Trace("crash handler killed");
        while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }
    if (!profileDir_.empty()) {
        if (lockFd_ >= 0) {
            ::close(lockFd_);
            lockFd_ = -1;
        }
        RemoveSingletonFolder(profileDir_);
        RemoveTree(profileDir_);
        Trace("profile removed");
        profileDir_.clear();
    }
}

std::string ChromiumProcess::LogTail() const {
    std::ifstream file(profileDir_ + "/" + kLogName);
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

/*
 * Starts a program in its own process group, gathers its output through pipes or a pseudo-terminal
 * and reports how it ended. The constructor builds the environment, descriptors and spawn
 * attributes. After that Pump does the work: it notes the exit and reads what is ready, so output
 * is collected only while WaitUntil, WaitFor or Wait runs. WaitUntil leaves the program going,
 * whereas Wait enforces the time limit and fills in exit code or signal. No thread is involved,
 * and result_ grows across these calls.
 */
#include "support/Process.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tarvelo::test {
namespace {

using Clock = std::chrono::steady_clock;

// Variables that would change what kind of run it is; the program's own settings
// (TARVELO_*) and the proxies come only from the test.
bool Dropped(const std::string& entry) {
    // Names ending in "=" match one variable exactly, so DISPLAY= leaves a DISPLAYX=1 alone, while
    // TARVELO_ matches every variable that starts with it.
    for (const char* name : {"DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM=", "TMPDIR=", "TARVELO_", "http_proxy=",
                             "https_proxy=", "HTTPS_PROXY=", "all_proxy=", "ALL_PROXY=", "no_proxy=", "NO_PROXY="}) {
        if (entry.rfind(name, 0) == 0) return true;
    }
    return false;
}

std::string Joined(const std::string& program, const std::vector<std::string>& args) {
    std::string text = program;
    for (const std::string& arg : args) text += " '" + arg + "'";
    return text;
}

}  // namespace

std::string RunResult::Describe() const {
    return "exit code " + std::to_string(exitCode) + ", signal " + std::to_string(signal) +
           (timedOut ? ", TIMED OUT" : "") + "\n--- stdout ---\n" + out + "--- stderr ---\n" + err;
}

ChildProcess::ChildProcess(std::string program, std::vector<std::string> args, RunOptions options)
    : command_(Joined(program, args)), options_(std::move(options)) {
    std::vector<std::string> env;
    for (char** entry = environ; *entry; ++entry)
        if (!Dropped(*entry)) env.emplace_back(*entry);
    // Added before options_.env is applied, so a TMPDIR given there replaces this one.
    if (!options_.tmpDir.empty()) env.push_back("TMPDIR=" + options_.tmpDir);
    for (const auto& [name, value] : options_.env) {
        // The old entry goes first, because a lookup in an environment with duplicates usually
        // finds the earlier one. The "=" in the comparison keeps A from removing AB=1.
        std::erase_if(env, [&](const std::string& e) { return e.rfind(name + "=", 0) == 0; });
        env.push_back(name + "=" + value);
    }

    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    // Pointers are taken only once both string vectors are complete: a later push_back could move
    // the strings and leave these dangling. Both arrays must end in a null pointer.
    std::vector<char*> argvPtrs, envPtrs;
    for (std::string& a : argv) argvPtrs.push_back(a.data());
    argvPtrs.push_back(nullptr);
    for (std::string& e : env) envPtrs.push_back(e.data());
    envPtrs.push_back(nullptr);

    // [0] is read here, [1] given to the program: a pipe's ends, or a terminal's.
    int out[2] = {-1, -1}, err[2] = {-1, -1};
    if (options_.terminal) {
        // O_NOCTTY keeps the terminal from becoming the test's own controlling terminal. err stays
        // at -1 here, so nothing is read separately for standard error.
        out[0] = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (out[0] < 0 || grantpt(out[0]) != 0 || unlockpt(out[0]) != 0 ||
            (out[1] = ::open(ptsname(out[0]), O_RDWR | O_NOCTTY | O_CLOEXEC)) < 0)
            throw std::runtime_error("no pseudo-terminal");
    } else if ((options_.readOut && pipe2(out, O_CLOEXEC) != 0) ||
               (options_.readErr && pipe2(err, O_CLOEXEC) != 0)) {
        throw std::runtime_error("pipe failed");
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Indexed by stream - 1. A terminal serves both streams; -1 marks a stream that is not read
    // and goes to /dev/null. The copy made by dup2 has no close-on-exec flag, so it survives into
    // the program while the original descriptors do not.
    const int given[] = {out[1], options_.terminal ? out[1] : err[1]};
    for (int stream : {1, 2}) {
        if (given[stream - 1] >= 0) posix_spawn_file_actions_adddup2(&actions, given[stream - 1], stream);
        else posix_spawn_file_actions_addopen(&actions, stream, "/dev/null", O_WRONLY, 0);
    }
    // Takes effect in the child before the program is loaded, so a relative program path that
    // holds a slash is resolved from cwd.
    if (!options_.cwd.empty())
        posix_spawn_file_actions_addchdir_np(&actions, options_.cwd.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Its own process group, as a shell's job, so an overrun can be killed whole.
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t none, defaults;
    // Blocked and ignored signals are inherited through exec, so both are reset instead of being
    // left as the test runner has them.
    sigemptyset(&none);
    sigemptyset(&defaults);
    // Also for a suite run under nohup: a test's hang-up must reach the program.
    for (int s : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD}) sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    start_ = Clock::now();
    const bool search = program.find('/') == std::string::npos;
    const int spawned = (search ? posix_spawnp : posix_spawn)(&pid_, argvPtrs[0], &actions, &attr,
                                                              argvPtrs.data(), envPtrs.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The program's ends must be closed here: while this process held a writing end, the reading
    // end would never report the end of the output.
    for (int fd : {out[1], err[1]})
        if (fd >= 0) ::close(fd);
    outFd_ = out[0];
    errFd_ = err[0];
    outOpen_ = outFd_ >= 0;
    errOpen_ = errFd_ >= 0;
    // posix_spawn returns the error number, hence strerror(spawned) and not errno. The destructor
    // does not run for a constructor that throws, so the reading ends are closed here.
    if (spawned != 0) {
        pid_ = -1;
        for (int fd : {outFd_, errFd_})
            if (fd >= 0) ::close(fd);
        throw std::runtime_error("cannot start " + program + ": " + strerror(spawned));
    }
}

ChildProcess::~ChildProcess() {
    if (!waited_ && pid_ > 0) {
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        // Only an interrupted wait is repeated; a collected child or any other error ends the
        // loop.
        while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    for (int fd : {outFd_, errFd_})
        if (fd >= 0) ::close(fd);
}

// Reaches the program alone, not its group, and does nothing once Wait has finished.
void ChildProcess::Signal(int signal) {
    if (pid_ > 0 && !waited_) ::kill(pid_, signal);
}

// One step of the callers' loops: it takes at most one buffer from each stream, so a large output
// needs several calls.
void ChildProcess::Pump(int timeoutMs) {
    rusage usage{};
    // The exit status can be collected only once, which exited_ guards. wait4 is used because it
    // also delivers the memory figure. The elapsed time runs to the moment the exit is noticed, so
    // it can include part of a poll interval.
    if (!exited_ && wait4(pid_, &status_, WNOHANG, &usage) == pid_) {
        exited_ = true;
        exitTime_ = Clock::now();
        result_.elapsed = exitTime_ - start_;
        result_.peakMemoryKb = usage.ru_maxrss;
    }
    if (!outOpen_ && !errOpen_) {
        // With no stream open this is a plain sleep, which keeps the callers' loops from spinning
        // until the exit.
        if (!exited_) ::poll(nullptr, 0, timeoutMs);
        return;
    }
    // poll ignores an entry whose descriptor is -1 and leaves its revents at 0, so a closed stream
    // is skipped below.
    pollfd fds[2] = {{outOpen_ ? outFd_ : -1, POLLIN, 0}, {errOpen_ ? errFd_ : -1, POLLIN, 0}};
    if (::poll(fds, 2, timeoutMs) <= 0) return;
    char buffer[8192];
    for (int i = 0; i < 2; ++i) {
        // A hang-up also leads to a read, since bytes may still wait in the pipe. The stream
        // counts as closed only when read gives 0 or fails; a pseudo-terminal whose other end is
        // closed reports an error instead of 0.
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        if (n > 0)
            (i == 0 ? result_.out : result_.err).append(buffer, size_t(n));
        else if (n == 0 || errno != EINTR)
            (i == 0 ? outOpen_ : errOpen_) = false;
    }
}

// seen is asked before anything is read, so output that came earlier counts at once. Nothing is
// consumed: the same text satisfies a second call too.
bool ChildProcess::WaitUntil(const std::function<bool(const RunResult&)>& seen, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (!seen(result_)) {
        if (waited_ || Ended() || Clock::now() >= end) return seen(result_);
        Pump(20);
    }
    return true;
}

bool ChildProcess::WaitFor(const std::string& text, std::chrono::milliseconds limit) {
    return WaitUntil([&](const RunResult& r) { return Contains(r.out, text) || Contains(r.err, text); }, limit);
}

// The deadline counts from the start of the program, not from this call: with a limit of 60 s and
// 25 s spent in WaitFor, 35 s remain. A further call returns the stored result.
RunResult ChildProcess::Wait() {
    if (waited_ || pid_ <= 0) return result_;
    const Clock::time_point deadline = start_ + options_.limit;
    bool killed = false;
    for (;;) {
        Pump(50);
        // Output still held open by something the program left running is not waited for long.
        if (Ended() || (exited_ && Clock::now() - exitTime_ > std::chrono::seconds(2))) break;
        // Kills once and keeps looping, so that the exit status and the last output are still
        // collected.
        if (!exited_ && !killed && Clock::now() >= deadline) {
            result_.timedOut = true;
            killed = true;
            ::kill(-pid_, SIGKILL);
            ::kill(pid_, SIGKILL);
        }
    }
    waited_ = true;
    // After the kill above, signal is 9 and exitCode stays -1; timedOut tells this from a kill
    // that came from elsewhere.
    if (WIFEXITED(status_)) result_.exitCode = WEXITSTATUS(status_);
    if (WIFSIGNALED(status_)) result_.signal = WTERMSIG(status_);
    if (result_.timedOut)
        ADD_FAILURE() << command_ << " did not end within "
                      << std::chrono::duration_cast<std::chrono::seconds>(options_.limit).count()
                      << " s and was killed\n" << result_.Describe();
    return result_;
}

RunResult RunProgram(std::string program, std::vector<std::string> args, RunOptions options) {
    ChildProcess process(std::move(program), std::move(args), std::move(options));
    return process.Wait();
}

RunResult RunTarvelo(std::vector<std::string> args, RunOptions options) {
    return RunProgram(TARVELO_BINARY, std::move(args), std::move(options));
}

bool OnPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    // Takes PATH apart at the colons and skips empty parts: "/usr/bin::/bin" tries /usr/bin and
    // /bin. An unset PATH gives false.
    for (std::string rest = path ? path : ""; !rest.empty();) {
        const size_t colon = rest.find(':');
        const std::string folder = rest.substr(0, colon);
        rest = colon == std::string::npos ? "" : rest.substr(colon + 1);
        if (!folder.empty() && ::access((folder + "/" + name).c_str(), X_OK) == 0) return true;
    }
    return false;
}

}  // namespace tarvelo::test

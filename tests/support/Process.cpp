#include "support/Process.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tarvelo::test {
namespace {

// Variables that would change what kind of run it is; the program's own settings
// (TARVELO_*) come only from the test.
bool Dropped(const std::string& entry) {
    for (const char* name : {"DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM=", "TMPDIR=", "TARVELO_"}) {
        if (entry.rfind(name, 0) == 0) return true;
    }
    return false;
}

std::string Joined(const std::vector<std::string>& args) {
    std::string text = "tarvelo";
    for (const std::string& arg : args) text += " '" + arg + "'";
    return text;
}

}  // namespace

std::string RunResult::Describe() const {
    return "exit code " + std::to_string(exitCode) + ", signal " + std::to_string(signal) +
           (timedOut ? ", TIMED OUT" : "") + "\n--- stdout ---\n" + out + "--- stderr ---\n" + err;
}

TarveloProcess::TarveloProcess(std::vector<std::string> args, RunOptions options)
    : args_(std::move(args)), options_(std::move(options)) {
    std::vector<std::string> env;
    for (char** entry = environ; *entry; ++entry)
        if (!Dropped(*entry)) env.emplace_back(*entry);
    if (!options_.tmpDir.empty()) env.push_back("TMPDIR=" + options_.tmpDir);
    for (const auto& [name, value] : options_.env) {
        std::erase_if(env, [&](const std::string& e) { return e.rfind(name + "=", 0) == 0; });
        env.push_back(name + "=" + value);
    }

    std::vector<std::string> argv = {TARVELO_BINARY};
    argv.insert(argv.end(), args_.begin(), args_.end());
    std::vector<char*> argvPtrs, envPtrs;
    for (std::string& a : argv) argvPtrs.push_back(a.data());
    argvPtrs.push_back(nullptr);
    for (std::string& e : env) envPtrs.push_back(e.data());
    envPtrs.push_back(nullptr);

    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    if (!options_.cwd.empty())
        posix_spawn_file_actions_addchdir_np(&actions, options_.cwd.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Its own process group, so an overrun can be killed whole.
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGCHLD}) sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    start_ = std::chrono::steady_clock::now();
    const int spawned = posix_spawn(&pid_, argvPtrs[0], &actions, &attr, argvPtrs.data(), envPtrs.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(out[1]);
    ::close(err[1]);
    outFd_ = out[0];
    errFd_ = err[0];
    if (spawned != 0) {
        pid_ = -1;
        ::close(outFd_);
        ::close(errFd_);
        throw std::runtime_error(std::string("cannot start " TARVELO_BINARY ": ") + strerror(spawned));
    }
}

TarveloProcess::~TarveloProcess() {
    if (!waited_ && pid_ > 0) {
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    if (outFd_ >= 0) ::close(outFd_);
    if (errFd_ >= 0) ::close(errFd_);
}

void TarveloProcess::Signal(int signal) {
    if (pid_ > 0 && !waited_) ::kill(pid_, signal);
}

RunResult TarveloProcess::Wait() {
    RunResult result;
    if (waited_ || pid_ <= 0) return result;
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = start_ + options_.limit;
    bool outOpen = true, errOpen = true, exited = false, killed = false;
    int status = 0;
    Clock::time_point exitTime;
    char buffer[8192];
    for (;;) {
        if (!exited) {
            const pid_t done = waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                exited = true;
                exitTime = Clock::now();
                result.elapsed = exitTime - start_;
            }
        }
        // Output still held open by something the program left running is not waited for long.
        if ((!outOpen && !errOpen && exited) || (exited && Clock::now() - exitTime > std::chrono::seconds(2)))
            break;
        if (!exited && !killed && Clock::now() >= deadline) {
            result.timedOut = true;
            killed = true;
            ::kill(-pid_, SIGKILL);
            ::kill(pid_, SIGKILL);
        }
        pollfd fds[2] = {{outOpen ? outFd_ : -1, POLLIN, 0}, {errOpen ? errFd_ : -1, POLLIN, 0}};
        if (::poll(fds, 2, 50) < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0)
                (i == 0 ? result.out : result.err).append(buffer, size_t(n));
            else if (n == 0 || errno != EINTR)
                (i == 0 ? outOpen : errOpen) = false;
        }
    }
    waited_ = true;
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    if (result.timedOut)
        ADD_FAILURE() << Joined(args_) << " did not end within "
                      << std::chrono::duration_cast<std::chrono::seconds>(options_.limit).count()
                      << " s and was killed\n" << result.Describe();
    return result;
}

RunResult RunTarvelo(std::vector<std::string> args, RunOptions options) {
    TarveloProcess process(std::move(args), std::move(options));
    return process.Wait();
}

}  // namespace tarvelo::test

/*
 * Finds what a run left behind: processes, recognised in /proc by a text that names them, and
 * entries of its temporary folder. ProcessesNaming does the scan, and the other process functions
 * narrow it to browser profiles under one folder or kill what it finds. NothingLeftBehind joins
 * both checks, processes first. A file or folder that cannot be read counts as empty, so a process
 * that ends during a scan simply drops out.
 */
#include "support/Leftovers.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace tarvelo::test {
namespace {

std::string LinkTarget(const std::string& path) {
    char target[4096];
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
    // readlink adds no terminating zero, so the length must come from n.
    return n > 0 ? std::string(target, size_t(n)) : std::string();
}

}  // namespace

std::vector<std::string> EntriesOf(const std::string& folder) {
    std::vector<std::string> names;
    DIR* dir = opendir(folder.c_str());
    if (!dir) return names;
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
    // readdir gives no fixed order; sorting keeps results and failure messages stable. It sorts as
    // text, so "10" comes before "9".
    std::sort(names.begin(), names.end());
    return names;
}

// Plain read(2): a process that ends while it is read is an empty text, where an
// ifstream throws (read fails with ESRCH).
std::string ReadProcFile(const std::string& path) {
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[4096];
    // One read may return only part of the file, so it goes on until 0. Appending by length keeps
    // the zero bytes between the arguments of a cmdline.
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, size_t(n));
    ::close(fd);
    return text;
}

std::vector<RunProcess> ProcessesNaming(const std::string& mark) {
    std::vector<RunProcess> found;
    for (const std::string& name : EntriesOf("/proc")) {
        const pid_t pid = pid_t(std::atol(name.c_str()));
        // Entries such as "self" or "meminfo" turn into 0 and are skipped.
        if (pid <= 0) continue;
        const std::string base = "/proc/" + name;
        std::string cmdline = ReadProcFile(base + "/cmdline");
        // Helpers of the headless shell carry no profile switch, but every process of
        // the browser inherits its standard error, the profile's log.
        if (cmdline.find(mark) == std::string::npos && LinkTarget(base + "/fd/2").find(mark) == std::string::npos)
            continue;
        // "pid (name) S ppid pgrp ...": the fields after the last ')'.
        const std::string stat = ReadProcFile(base + "/stat");
        // The name may itself hold a ')': in "42 (a) b) S 7 42" only the last one ends it. The
        // state is then two places on, and the parent 7 and group 42 follow.
        const size_t close = stat.rfind(')');
        if (close == std::string::npos || close + 2 >= stat.size()) continue;
        // Zombies and dead processes no longer run; they only wait to be reaped by their parent.
        if (stat[close + 2] == 'Z' || stat[close + 2] == 'X') continue;
        int ppid = 0, group = 0;
        std::sscanf(stat.c_str() + close + 3, "%d %d", &ppid, &group);
        found.push_back({pid, pid_t(group), std::move(cmdline)});
    }
    return found;
}

std::vector<RunProcess> ProcessesOf(const std::string& tmpDir) {
    // The profile prefix is part of the mark, because a program that merely got tmpDir as an
    // argument, as run_checked does, must not count.
    return ProcessesNaming(tmpDir + "/tarvelo-profile-");
}

pid_t MainBrowserOf(const std::string& tmpDir) {
    // Chromium's crash handlers carry no --type= either; /proc's order is the text's,
    // so either may come first.
    for (const RunProcess& process : ProcessesOf(tmpDir))
        if (process.cmdline.find("--type=") == std::string::npos &&
            process.cmdline.find("crashpad") == std::string::npos)
            return process.pid;
    return -1;
}

std::vector<std::string> LeftoverEntries(const std::string& tmpDir, bool browserClosed) {
    std::vector<std::string> found;
    // While the browser still runs, its own org.chromium. entries are expected and left out.
    for (const std::string& name : EntriesOf(tmpDir))
        if (browserClosed || name.rfind("org.chromium.", 0) != 0)
            found.push_back(name);
    return found;
}

std::vector<RunProcess> KillProcessesNaming(const std::string& mark) {
    std::vector<RunProcess> found = ProcessesNaming(mark);
    for (const RunProcess& p : found) ::kill(p.pid, SIGKILL);
    return found;
}

::testing::AssertionResult NoProcessNaming(const std::string& mark) {
    // The browser's helpers die a moment after the browser.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::vector<RunProcess> alive = ProcessesNaming(mark);
    while (!alive.empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        alive = ProcessesNaming(mark);
    }
    // KillProcessesNaming scans once more, so processes that ended just after the last look still
    // mean success. Those it finds are killed and reported, so that they do not outlive the failed
    // check.
    if (alive.empty() || (alive = KillProcessesNaming(mark)).empty()) return ::testing::AssertionSuccess();
    auto failure = ::testing::AssertionFailure() << "processes naming " << mark << " still run:";
    for (const RunProcess& p : alive) {
        std::string shown = p.cmdline.substr(0, 160);
        // The arguments are separated by zero bytes, which would not show as gaps in the message.
        std::replace(shown.begin(), shown.end(), '\0', ' ');
        failure << "\n  " << p.pid << " " << shown;
    }
    return failure;
}

::testing::AssertionResult NoProcessLeft(const std::string& tmpDir) {
    return NoProcessNaming(tmpDir + "/tarvelo-profile-");
}

::testing::AssertionResult NothingLeftBehind(const std::string& tmpDir, bool browserClosed) {
    // Processes come first, as a live browser can still change the folder. When some are left, the
    // failure names them alone and the folder is not looked at.
    if (auto processes = NoProcessLeft(tmpDir); !processes) return processes;
    const std::vector<std::string> entries = LeftoverEntries(tmpDir, browserClosed);
    if (entries.empty()) return ::testing::AssertionSuccess();
    auto failure = ::testing::AssertionFailure() << "left in " << tmpDir << ":";
    for (const std::string& name : entries) failure << " " << name;
    return failure;
}

}  // namespace tarvelo::test

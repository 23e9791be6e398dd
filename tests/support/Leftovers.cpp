#include "support/Leftovers.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace tarvelo::test {

// Plain read(2): a process that ends while it is read is an empty text, where an
// ifstream throws (read fails with ESRCH).
std::string ReadProcFile(const std::string& path) {
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, size_t(n));
    ::close(fd);
    return text;
}

std::string LinkTarget(const std::string& path) {
    char target[4096];
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
    return n > 0 ? std::string(target, size_t(n)) : std::string();
}

std::vector<RunProcess> ProcessesOf(const std::string& tmpDir) {
    const std::string mark = tmpDir + "/tarvelo-profile-";
    std::vector<RunProcess> found;
    DIR* proc = opendir("/proc");
    if (!proc) return found;
    while (dirent* entry = readdir(proc)) {
        const pid_t pid = pid_t(std::atol(entry->d_name));
        if (pid <= 0) continue;
        const std::string base = std::string("/proc/") + entry->d_name;
        std::string cmdline = ReadProcFile(base + "/cmdline");
        // Helpers of the headless shell carry no profile switch, but every process of
        // the browser inherits its standard error, the profile's log.
        if (cmdline.find(mark) == std::string::npos && LinkTarget(base + "/fd/2").find(mark) == std::string::npos)
            continue;
        // "pid (name) S ppid pgrp ...": the fields after the last ')'.
        const std::string stat = ReadProcFile(base + "/stat");
        const size_t close = stat.rfind(')');
        if (close == std::string::npos || close + 2 >= stat.size()) continue;
        if (stat[close + 2] == 'Z' || stat[close + 2] == 'X') continue;
        int ppid = 0, group = 0;
        std::sscanf(stat.c_str() + close + 3, "%d %d", &ppid, &group);
        found.push_back({pid, pid_t(group), std::move(cmdline)});
    }
    closedir(proc);
    return found;
}

std::vector<pid_t> BrowsersUsing(const std::string& tmpDir) {
    std::vector<pid_t> pids;
    for (const RunProcess& process : ProcessesOf(tmpDir))
        pids.push_back(process.pid);
    return pids;
}

pid_t MainBrowserOf(const std::string& tmpDir) {
    for (pid_t pid : BrowsersUsing(tmpDir))
        if (ReadProcFile("/proc/" + std::to_string(pid) + "/cmdline").find("--type=") == std::string::npos)
            return pid;
    return -1;
}

std::vector<std::string> LeftoverEntries(const std::string& tmpDir, bool browserClosed) {
    std::vector<std::string> found;
    DIR* dir = opendir(tmpDir.c_str());
    if (!dir) return found;
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.rfind("tarvelo-profile-", 0) == 0 || (browserClosed && name.rfind("org.chromium.", 0) == 0))
            found.push_back(name);
    }
    closedir(dir);
    return found;
}

::testing::AssertionResult NothingLeftBehind(const std::string& tmpDir, bool browserClosed) {
    // The browser's helpers die a moment after the group is killed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::vector<pid_t> alive = BrowsersUsing(tmpDir);
    while (!alive.empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        alive = BrowsersUsing(tmpDir);
    }
    if (!alive.empty()) {
        std::string pids;
        for (pid_t pid : alive) {
            pids += " " + std::to_string(pid);
            ::kill(pid, SIGKILL);
        }
        return ::testing::AssertionFailure() << "browser processes of " << tmpDir << " still run:" << pids;
    }
    if (const auto entries = LeftoverEntries(tmpDir, browserClosed); !entries.empty()) {
        std::string names;
        for (const std::string& name : entries) names += " " + name;
        return ::testing::AssertionFailure() << "left in " << tmpDir << ":" << names;
    }
    return ::testing::AssertionSuccess();
}

}  // namespace tarvelo::test

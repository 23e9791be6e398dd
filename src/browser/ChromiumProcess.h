#pragma once
// The browser process: found, started headless with a fresh profile folder and the
// DevTools pipe, and reaped. Neither the process nor the folder outlives Tarvelo:
// the child dies with its parent (PR_SET_PDEATHSIG), the destructor closes it and
// removes the folder, and each start removes folders that killed runs left behind.
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace tarvelo::browser {

// The browser to start: $CHROME_PATH, else the first of chromium, chromium-browser,
// google-chrome, then chromium-headless-shell, chrome-headless-shell on PATH,
// preferring the real binary behind a wrapper script. Empty when none is found.
std::string FindChromium();

// The command-line switches, each with the reason it is there.
std::vector<std::string> ChromiumSwitches(const std::string& profileDir, bool asRoot, bool headlessShell);

// Removes profile folders whose run is no longer alive.
void RemoveStaleProfiles(const std::string& tempDir);

class ChromiumProcess {
public:
    // Starts the browser; throws ERendererError when it cannot be started.
    ChromiumProcess();
    ~ChromiumProcess();
    ChromiumProcess(const ChromiumProcess&) = delete;
    ChromiumProcess& operator=(const ChromiumProcess&) = delete;

    // The parent's ends of the DevTools pipe, handed over once to their new owner.
    int TakeReadFd() { return std::exchange(readFd_, -1); }
    int TakeWriteFd() { return std::exchange(writeFd_, -1); }
    pid_t Pid() const { return pid_; }
    const std::string& ProfileDir() const { return profileDir_; }

    // Kills the browser's whole process group, reaps it and removes the profile
    // folder. Its profile is thrown away, so nothing is lost by not asking it to
    // close. Safe to call twice.
    void Stop();
    // The last lines the browser printed, to explain a failure.
    std::string LogTail() const;

private:
    pid_t pid_ = -1;
    int readFd_ = -1;
    int writeFd_ = -1;
    int lockFd_ = -1;
    std::string profileDir_;
};

}  // namespace tarvelo::browser

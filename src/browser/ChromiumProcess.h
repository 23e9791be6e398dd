#pragma once
// The browser process: found, started headless in a fresh profile folder
// (ProfileFolder) with the DevTools pipe, and reaped. It never outlives Tarvelo:
// the child dies with its parent (PR_SET_PDEATHSIG), and the destructor closes it
// before its folder goes.
#include "browser/ProfileFolder.h"

#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace tarvelo::browser {

// The browser to start: $CHROME_PATH, else the first of chromium, chromium-browser,
// google-chrome, then chromium-headless-shell, chrome-headless-shell on PATH,
// preferring the real binary behind a wrapper script. Empty when none is found.
std::string FindChromium();

// What the browser opens as it starts: the tab a run drives, or no window at all for
// a run that opens each page in a browser context of its own.
enum class StartPage { Blank, None };

// The command-line switches, each with the reason it is there.
std::vector<std::string> ChromiumSwitches(const std::string& profileDir, bool asRoot, bool headlessShell,
                                          StartPage start = StartPage::Blank);

// A started browser as the renderer drives it: the two ends of its DevTools pipe,
// and its end. Tests put a scripted browser on the other ends of the pipes.
class BrowserProcess {
public:
    virtual ~BrowserProcess() = default;
    // The parent's ends of the DevTools pipe, handed over once to their new owner.
    virtual int TakeReadFd() = 0;
    virtual int TakeWriteFd() = 0;
    // Ends the browser and what it left; safe to call twice.
    virtual void Stop() = 0;
    // The last lines the browser printed, to explain a failure.
    virtual std::string LogTail() const = 0;
    // The process group all of the browser's processes are in; -1 when unknown.
    virtual pid_t Group() const { return -1; }
};

class ChromiumProcess : public BrowserProcess {
public:
    // Starts the browser; throws EStartError when it cannot be started.
    explicit ChromiumProcess(StartPage start = StartPage::Blank);
    ~ChromiumProcess() override;
    ChromiumProcess(const ChromiumProcess&) = delete;
    ChromiumProcess& operator=(const ChromiumProcess&) = delete;

    int TakeReadFd() override { return std::exchange(readFd_, -1); }
    int TakeWriteFd() override { return std::exchange(writeFd_, -1); }

    // Kills the browser's whole process group, reaps it and removes the profile
    // folder. Its profile is thrown away, so nothing is lost by not asking it to
    // close.
    void Stop() override;
    std::string LogTail() const override;
    pid_t Group() const override { return pid_; }  // it leads its own group

private:
    pid_t pid_ = -1;
    int readFd_ = -1;
    int writeFd_ = -1;
    std::optional<ProfileFolder> profile_;  // made once the browser is found
};

}  // namespace tarvelo::browser

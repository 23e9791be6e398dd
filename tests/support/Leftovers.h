#pragma once
// What a run may leave behind: browser processes and profile folders. Each run has
// its own TMPDIR, and the browser's profile folder lies in it, so the processes of
// one run are those whose command line names that folder.
#include <gtest/gtest.h>

#include <string>
#include <sys/types.h>
#include <vector>

namespace tarvelo::test {

// A live process of a run, as /proc tells it.
struct RunProcess {
    pid_t pid;
    pid_t group;
    std::string cmdline;  // arguments separated by NUL bytes
};

// /proc files read with plain read(2): a process that ends meanwhile gives "".
std::string ReadProcFile(const std::string& path);
// Live (not zombie) processes of a run folder of tmpDir (<tmpDir>/tarvelo-profile-...),
// found by their command line or by their standard error, the folder's log: the
// browser, its helpers (the headless shell's name no folder), and the crash handler,
// which names the folder but not as --user-data-dir, and leaves the process group.
std::vector<RunProcess> ProcessesOf(const std::string& tmpDir);
std::vector<pid_t> BrowsersUsing(const std::string& tmpDir);
// The browser's own process (not one of its helpers) of tmpDir, or -1.
pid_t MainBrowserOf(const std::string& tmpDir);
// Entries of tmpDir that tarvelo (tarvelo-profile-*) or, when it was closed, the
// browser (org.chromium.*, its singleton folder) should have removed.
std::vector<std::string> LeftoverEntries(const std::string& tmpDir, bool browserClosed = true);

// Fails when, a few seconds after the run, a browser of tmpDir still runs (it is then
// killed, so later tests do not inherit it) or something of LeftoverEntries remains.
// A browser that was killed cannot remove its own folder: browserClosed = false.
::testing::AssertionResult NothingLeftBehind(const std::string& tmpDir, bool browserClosed = true);

}  // namespace tarvelo::test

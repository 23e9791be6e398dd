#pragma once
// What a run may leave behind: processes, profile folders, temporary files. Each run
// has its own TMPDIR, and the browser's profile folder lies in it, so the processes
// of one run are those that name that folder; no check looks at anyone else's.
#include <gtest/gtest.h>

#include <string>
#include <sys/types.h>
#include <vector>

namespace tarvelo::test {

// A live process, as /proc tells it.
struct RunProcess {
    pid_t pid;
    pid_t group;
    std::string cmdline;  // arguments separated by NUL bytes
};

// /proc files read with plain read(2): a process that ends meanwhile gives "".
std::string ReadProcFile(const std::string& path);
// Live (not zombie) processes whose command line or standard error names mark.
std::vector<RunProcess> ProcessesNaming(const std::string& mark);
// The processes of a run folder of tmpDir (<tmpDir>/tarvelo-profile-...), found by
// their command line or by their standard error, the folder's log: the browser, its
// helpers (the headless shell's name no folder), and the crash handler, which names
// the folder but not as --user-data-dir, and leaves the process group.
std::vector<RunProcess> ProcessesOf(const std::string& tmpDir);
// The browser's own process (not one of its helpers) of tmpDir, or -1.
pid_t MainBrowserOf(const std::string& tmpDir);

// Entries of tmpDir that a run must not leave: any at all, Qt's runtime folder
// (runtime-<user>, which Qt makes where XDG_RUNTIME_DIR is unset) too. A browser
// that was killed cannot remove its singleton folder (org.chromium.*):
// browserClosed = false lets that stay.
std::vector<std::string> LeftoverEntries(const std::string& tmpDir, bool browserClosed = true);

// Kills, by their ids, the processes that name mark, and tells which they were.
std::vector<RunProcess> KillProcessesNaming(const std::string& mark);
// Fails when, a few seconds on, processes that name mark still run; they are then
// killed, so that later tests do not inherit them.
::testing::AssertionResult NoProcessNaming(const std::string& mark);
// NoProcessNaming for the run folders of tmpDir.
::testing::AssertionResult NoProcessLeft(const std::string& tmpDir);
// NoProcessLeft, and nothing of LeftoverEntries remains.
::testing::AssertionResult NothingLeftBehind(const std::string& tmpDir, bool browserClosed = true);

// The names in folder, sorted: a temporary picture left beside the output shows here.
std::vector<std::string> EntriesOf(const std::string& folder);

}  // namespace tarvelo::test

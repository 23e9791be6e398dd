#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "browser/ChromiumProcess.h"
#include "common/Errors.h"
#include "support/Leftovers.h"
#include "support/ScopedEnv.h"
#include "support/Scratch.h"
#include "support/ThrowsWithMessage.h"

using tarvelo::test::ScopedEnv;

// A start that fails once the run's folder is made takes the folder with it. It fails
// at exec, not for want of descriptors: a cap on them starves the sanitizers too
// (UBSan reads a vtable through a pipe, and took a sound ifstream for a broken one).
TEST(ChromiumProcess, StartThatFailsLeavesNoFolder) {
    tarvelo::test::ScratchDir scratch;
    const std::string noProgram = scratch.File("no-program");
    tarvelo::test::WriteFile(noProgram, "neither a script nor a binary\n");
    ASSERT_EQ(chmod(noProgram.c_str(), 0755), 0);
    const std::string tmpDir = scratch.File("t");
    std::filesystem::create_directory(tmpDir);
    ScopedEnv browser("CHROME_PATH", noProgram);
    ScopedEnv temp("TMPDIR", tmpDir);
    EXPECT_THROW_MSG(tarvelo::browser::ChromiumProcess process, tarvelo::EStartError,
                     "Cannot start the web renderer: cannot run " + noProgram + ": Exec format error");
    EXPECT_TRUE(tarvelo::test::NothingLeftBehind(tmpDir));
}

// The browser's data folder is the run's, but the fonts in the user's own stay in
// sight. The user's folder is a fixture, so that its path stays the same: as root,
// fontconfig keeps a cache of each font folder in the system's cache.
TEST(ChromiumProcess, BrowserSeesTheUsersOwnFonts) {
    const std::string userFonts = TARVELO_FIXTURES "/userdata/fonts/";
    ASSERT_TRUE(std::filesystem::exists(userFonts + "user-serif.ttf")) << "needs fonts-liberation";
    tarvelo::test::ScratchDir scratch;
    // A browser that lists the fonts it sees, then waits to be closed.
    const std::string browser = scratch.File("browser");
    tarvelo::test::WriteFile(browser, "#!/bin/sh\nfc-list : file > \"$0.tmp\" && mv \"$0.tmp\" \"$0.fonts\"\nexec sleep 60\n");
    ASSERT_EQ(chmod(browser.c_str(), 0755), 0);
    ScopedEnv path("CHROME_PATH", browser);
    const std::string tmpDir = scratch.File("t");
    std::filesystem::create_directory(tmpDir);
    ScopedEnv temp("TMPDIR", tmpDir);
    ScopedEnv data("XDG_DATA_HOME", TARVELO_FIXTURES "/userdata");
    tarvelo::browser::ChromiumProcess process;
    for (int waited = 0; waited < 200 && !std::filesystem::exists(browser + ".fonts"); ++waited) usleep(50000);
    const std::string seen = tarvelo::test::ReadFile(browser + ".fonts");
    EXPECT_NE(seen.find(userFonts + "user-serif.ttf"), std::string::npos) << "the browser sees:\n" << seen;
    process.Stop();
    EXPECT_TRUE(tarvelo::test::NothingLeftBehind(tmpDir));
}

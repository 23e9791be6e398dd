#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "browser/ProfileFolder.h"
#include "common/FolderLock.h"
#include "support/Leftovers.h"
#include "support/ScopedEnv.h"
#include "support/Scratch.h"

namespace fs = std::filesystem;
using tarvelo::browser::ProfileFolder;
using tarvelo::browser::RemoveStaleProfiles;
using tarvelo::test::EntriesOf;
using tarvelo::test::Exists;
using tarvelo::test::ScratchDir;

namespace {

constexpr const char* kDeadPid = "999999999";  // beyond any pid the kernel gives

// An exclusive lock on a new file, held until the descriptor closes.
int HeldLock(const std::string& path) {
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0) << path;
    EXPECT_EQ(flock(fd, LOCK_EX), 0) << path;
    return fd;
}

}  // namespace

// What a start's sweep takes and what it leaves. The lock tells a live run from a
// dead one; without a lock (a folder being made, or a run that died first) the
// run's pid does. Folders of other names, and links, are nobody's to remove.
TEST(ProfileFolder, SweepRemovesTheFoldersOfDeadRunsOnly) {
    ScratchDir scratch;
    const std::string alive = std::to_string(getpid());
    const std::string tmp = scratch.File("t");
    fs::create_directory(tmp);
    const auto make = [&](const std::string& name) {
        fs::create_directory(tmp + "/" + name);
        return tmp + "/" + name;
    };
    std::vector<int> held;

    // Its run was killed: the lock is free, though the pid in its name lives.
    const std::string killed = make("tarvelo-profile-" + alive + "-killed");
    close(HeldLock(killed + "/.tarvelo-lock"));
    // In use: held, though the pid in its name is gone.
    held.push_back(HeldLock(make("tarvelo-profile-" + std::string(kDeadPid) + "-inuse") + "/.tarvelo-lock"));
    // Being made: its lock is held but has no name yet.
    held.push_back(HeldLock(make("tarvelo-profile-" + alive + "-making") + "/.tarvelo-lock.new"));
    // Its run died before it took a lock.
    const std::string unlocked = make("tarvelo-profile-" + std::string(kDeadPid) + "-unlocked");
    // The browser's socket folder, outside the profile, goes with it; one whose
    // cookie is another's stays.
    const std::string socket = make("org.chromium.Chromium.ours");
    fs::create_symlink(socket + "/SingletonSocket", unlocked + "/SingletonSocket");
    fs::create_symlink("cookie-1", unlocked + "/SingletonCookie");
    fs::create_symlink("cookie-1", socket + "/SingletonCookie");
    const std::string otherSocket = make("org.chromium.Chromium.other");
    fs::create_symlink(otherSocket + "/SingletonSocket", killed + "/SingletonSocket");
    fs::create_symlink("cookie-2", killed + "/SingletonCookie");
    fs::create_symlink("cookie-3", otherSocket + "/SingletonCookie");
    // A link named like a dead run's folder: neither it nor what it points at goes.
    const std::string target = scratch.File("target");
    fs::create_directory(target);
    tarvelo::test::WriteFile(target + "/keep", "");
    fs::create_directory_symlink(target, tmp + "/tarvelo-profile-" + std::string(kDeadPid) + "-link");
    make("tarvelo-runtime-" + std::string(kDeadPid) + "-other");

    RemoveStaleProfiles(tmp);
    EXPECT_EQ(EntriesOf(tmp), (std::vector<std::string>{
                                  "org.chromium.Chromium.other",
                                  "tarvelo-profile-" + alive + "-making",
                                  "tarvelo-profile-" + std::string(kDeadPid) + "-inuse",
                                  "tarvelo-profile-" + std::string(kDeadPid) + "-link",
                                  "tarvelo-runtime-" + std::string(kDeadPid) + "-other",
                              }));
    EXPECT_TRUE(Exists(target + "/keep"));
    for (const int fd : held) close(fd);
}

// A run's folder: in TMPDIR, held while it lives, so that another start's sweep
// keeps it; the browser's own folders inside it, each named once in its
// environment; and gone, all of it, with the run.
TEST(ProfileFolder, IsHeldWhileItLivesAndTakesTheBrowsersFilesWithIt) {
    ScratchDir scratch;
    tarvelo::test::ScopedEnv temp("TMPDIR", scratch.Path());
    tarvelo::test::ScopedEnv cache("XDG_CACHE_HOME", scratch.File("users-cache"));
    {
        ProfileFolder folder;
        const std::string path = folder.Path();
        EXPECT_EQ(path.rfind(scratch.File("tarvelo-profile-" + std::to_string(getpid()) + "-"), 0), 0u) << path;
        EXPECT_EQ(tarvelo::FolderLockFree(path), false);
        RemoveStaleProfiles(scratch.Path());
        EXPECT_TRUE(Exists(path));
        for (const char* name :
             {"TMPDIR", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR"}) {
            SCOPED_TRACE(name);
            std::vector<std::string> values;
            for (const std::string& entry : folder.BrowserEnvironment())
                if (entry.rfind(std::string(name) + "=", 0) == 0) values.push_back(entry.substr(entry.find('=') + 1));
            ASSERT_EQ(values.size(), 1u);
            EXPECT_EQ(values[0].rfind(path + "/", 0), 0u) << values[0];
        }
        tarvelo::test::WriteFile(path + "/tmp/left-by-the-browser", "");
    }
    EXPECT_TRUE(EntriesOf(scratch.Path()).empty());
}

#include "common/RuntimeFolder.h"

#include "common/FolderLock.h"

#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvelo {
namespace {

constexpr const char* kVariable = "XDG_RUNTIME_DIR";
constexpr const char* kPrefix = "tarvelo-runtime-";

std::string g_given;  // the folder a RuntimeFolder set, while it lives

std::string TempDir() {
    const char* dir = std::getenv("TMPDIR");
    return dir && *dir ? dir : "/tmp";
}

// A folder whose lock nobody holds lost its run to SIGKILL or a crash.
void RemoveStale(const std::string& tempDir) {
    DIR* dir = opendir(tempDir.c_str());
    if (!dir)
        return;
    while (dirent* entry = readdir(dir)) {
        if (std::strncmp(entry->d_name, kPrefix, std::strlen(kPrefix)) != 0)
            continue;
        const std::string folder = tempDir + "/" + entry->d_name;
        struct stat info;
        if (lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != geteuid())
            continue;
        // Without a lock it is being made: its lock comes next.
        if (FolderLockFree(folder).value_or(false))
            RemoveTree(folder);
    }
    closedir(dir);
}

}  // namespace

RuntimeFolder::RuntimeFolder() {
    if (const char* set = std::getenv(kVariable); set && *set)
        return;
    const std::string tempDir = TempDir();
    RemoveStale(tempDir);
    std::string pattern = tempDir + "/" + kPrefix + std::to_string(getpid()) + "-XXXXXX";
    // Without a folder Qt makes its own, as before: no reason to stop the run.
    if (!mkdtemp(pattern.data()))
        return;
    lockFd_ = HoldFolderLock(pattern);
    path_ = pattern;
    g_given = path_;
    setenv(kVariable, path_.c_str(), 1);
}

RuntimeFolder::~RuntimeFolder() {
    if (path_.empty())
        return;
    unsetenv(kVariable);
    g_given.clear();
    if (lockFd_ >= 0)
        ::close(lockFd_);
    RemoveTree(path_);
}

const char* UserRuntimeDir() {
    const char* dir = std::getenv(kVariable);
    return dir && *dir && g_given != dir ? dir : nullptr;
}

}  // namespace tarvelo

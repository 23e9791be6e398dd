#include "common/RuntimeFolder.h"

#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvelo {
namespace {

constexpr const char* kVariable = "XDG_RUNTIME_DIR";
constexpr const char* kPrefix = "tarvelo-runtime-";
constexpr const char* kLockName = ".tarvelo-lock";

std::string g_given;  // the folder a RuntimeFolder set, while it lives

std::string TempDir() {
    const char* dir = std::getenv("TMPDIR");
    return dir && *dir ? dir : "/tmp";
}

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
    ::remove(path);
    return 0;
}

void RemoveTree(const std::string& dir) { nftw(dir.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS); }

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
        const int lock = ::open((folder + "/" + kLockName).c_str(), O_RDONLY | O_CLOEXEC);
        if (lock < 0)
            continue;  // being made: its lock comes next
        if (flock(lock, LOCK_EX | LOCK_NB) == 0)
            RemoveTree(folder);
        ::close(lock);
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
    // The lock takes its name only once held, so that no other run's sweep sees it free.
    const std::string lock = pattern + "/" + kLockName;
    lockFd_ = ::open((lock + ".new").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lockFd_ >= 0 && flock(lockFd_, LOCK_EX) == 0)
        ::rename((lock + ".new").c_str(), lock.c_str());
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

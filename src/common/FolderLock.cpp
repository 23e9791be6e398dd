/*
 * Marks a run's folder as in use by an flock on a file inside it, which the kernel drops when the
 * holder dies, even if killed. FolderLockFree tests that lock through a descriptor of its own,
 * without waiting.
 */
#include "common/FolderLock.h"

#include <cstdio>
#include <fcntl.h>
#include <ftw.h>
#include <sys/file.h>
#include <unistd.h>

namespace tarvelo {
namespace {

constexpr const char* kLockName = ".tarvelo-lock";

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
    ::remove(path);
    // Zero keeps nftw walking after a failed removal.
    return 0;
}

}  // namespace

int HoldFolderLock(const std::string& folder) {
    const std::string lock = folder + "/" + kLockName;
    const int fd = ::open((lock + ".new").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0 && flock(fd, LOCK_EX) == 0)
        ::rename((lock + ".new").c_str(), lock.c_str());
    return fd;
}

std::optional<bool> FolderLockFree(const std::string& folder) {
    const int lock = ::open((folder + "/" + kLockName).c_str(), O_RDONLY | O_CLOEXEC);
    if (lock < 0)
        return std::nullopt;
    const bool free = flock(lock, LOCK_EX | LOCK_NB) == 0;
    ::close(lock);
    return free;
}

void RemoveTree(const std::string& dir) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        // FTW_DEPTH empties a folder before removing it; FTW_PHYS does not follow symbolic links.
        nftw(dir.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
        if (access(dir.c_str(), F_OK) != 0)
            return;
        usleep(20000);
    }
}

}  // namespace tarvelo

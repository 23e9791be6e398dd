/*
 * Supplies the real system calls behind the FileOps table and the pointer through which callers
 * reach them; the wrappers add close-on-exec, unnamed files and folder syncing.
 */
#include "image/FileOps.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <string>

namespace tarvelo::image {
namespace {

int SystemMkstemps(char* nameTemplate, int suffixLength) {
    return ::mkostemps(nameTemplate, suffixLength, O_CLOEXEC);
}

int SystemOpenUnnamed(const char* folder) {
    // Private as mkstemps' file is until Commit sets the mode it keeps.
    return ::open(folder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
}

int SystemNameUnnamed(int fd, const char* name) {
    // Through /proc, which needs no privilege (AT_EMPTY_PATH would).
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    // The /proc entry is a symbolic link; without AT_SYMLINK_FOLLOW the link itself would be
    // linked, not the open file.
    return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name, AT_SYMLINK_FOLLOW);
}

int SystemSyncFolder(const char* folder) {
    const int fd = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    const int result = ::fsync(fd);
    // close may overwrite errno, so the reason fsync failed is kept across it.
    const int error = errno;
    ::close(fd);
    errno = error;
    return result;
}

// Filled by position: the order must match the members of FileOps.
const FileOps kSystemFileOps = {
    SystemMkstemps, ::fchmod,    ::fchown,     ::writev,        ::close,          ::fsync,
    ::rename,       ::unlink,    SystemOpenUnnamed, SystemNameUnnamed, ::lgetxattr, ::fsetxattr,
    ::fremovexattr, SystemSyncFolder,
};

}  // namespace

const FileOps& SystemFileOps() { return kSystemFileOps; }

const FileOps* g_fileOps = &kSystemFileOps;

}  // namespace tarvelo::image

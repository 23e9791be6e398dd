#pragma once
// The system calls SafeFile makes, behind pointers so that tests can
// make one of them fail (a short write, a full disk, a failed rename, no ACLs,
// a failed sync).
#include <sys/types.h>
#include <sys/uio.h>

namespace tarvelo::image {

struct FileOps {
    // Makes and opens a unique file from a name ending in XXXXXX plus
    // suffixLength more characters, as mkstemps(3); the real one adds
    // O_CLOEXEC so that the renderer's child processes do not inherit it.
    int (*mkstemps)(char* nameTemplate, int suffixLength);
    int (*fchmod)(int fd, mode_t mode);
    int (*fchown)(int fd, uid_t owner, gid_t group);
    ssize_t (*writev)(int fd, const iovec* iov, int count);
    int (*close)(int fd);
    // Puts the file's data and attributes on the disk, as fsync(2).
    int (*fsync)(int fd);
    int (*rename)(const char* from, const char* to);
    int (*unlink)(const char* name);
    // An unnamed file in the folder (O_TMPFILE) that vanishes unless it is named:
    // a run killed while writing leaves nothing. -1 where the file system has no
    // such files; the named temporary of mkstemps serves then.
    int (*openUnnamed)(const char* folder);
    // Gives the unnamed file behind fd a name, as link(2) does.
    int (*nameUnnamed)(int fd, const char* name);
    // Extended attributes: the access ACL is one (system.posix_acl_access).
    ssize_t (*lgetxattr)(const char* name, const char* attribute, void* value, size_t size);
    int (*fsetxattr)(int fd, const char* attribute, const void* value, size_t size, int flags);
    int (*fremovexattr)(int fd, const char* attribute);
    // Puts the folder's entries on the disk: opens it, fsyncs and closes it.
    int (*syncFolder)(const char* folder);
};

// The real calls.
const FileOps& SystemFileOps();

// The calls in use; starts as SystemFileOps().
extern const FileOps* g_fileOps;

// Puts `ops` in use for one scope, then restores what was there.
class ScopedFileOps {
public:
    explicit ScopedFileOps(const FileOps* ops) : saved_(g_fileOps) { g_fileOps = ops; }
    ~ScopedFileOps() { g_fileOps = saved_; }
    ScopedFileOps(const ScopedFileOps&) = delete;
    ScopedFileOps& operator=(const ScopedFileOps&) = delete;

private:
    const FileOps* saved_;
};

}  // namespace tarvelo::image

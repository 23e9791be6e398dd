#include "image/FileAccess.h"

#include <endian.h>
#include <errno.h>
#include <linux/limits.h>
#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "image/FileOps.h"

namespace tarvelo::image {
namespace {

constexpr char kAccessAcl[] = "system.posix_acl_access";

mode_t CurrentUmask() {
    // Read, not set: umask(2) would change it for a moment for every thread.
    if (FILE* f = fopen("/proc/self/status", "re")) {
        char line[256];
        unsigned mask = 0;
        while (fgets(line, sizeof line, f)) {
            if (sscanf(line, "Umask: %o", &mask) == 1) {
                fclose(f);
                return mode_t(mask);
            }
        }
        fclose(f);
    }
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

// The access ACL of the file as the kernel gives it; empty when it has none or its
// file system keeps none.
bool ReadAcl(const std::string& name, std::string& acl) {
    acl.resize(XATTR_SIZE_MAX);
    const ssize_t size = g_fileOps->lgetxattr(name.c_str(), kAccessAcl, acl.data(), acl.size());
    acl.resize(size_t(size < 0 ? 0 : size));
    return size >= 0 || errno == ENODATA || errno == ENOTSUP;
}

// The owning group's entry gets no more than everyone else's, as the access bits do
// when there is no ACL; the named entries and the mask stay.
void LimitOwningGroup(std::string& acl) {
    // The kernel's form: a header, then the entries, little-endian.
    const size_t header = sizeof(posix_acl_xattr_header);
    if (acl.size() < header) return;
    std::vector<posix_acl_xattr_entry> entries((acl.size() - header) / sizeof(posix_acl_xattr_entry));
    memcpy(entries.data(), acl.data() + header, entries.size() * sizeof(posix_acl_xattr_entry));
    uint16_t others = 0;
    for (const posix_acl_xattr_entry& e : entries)
        if (le16toh(e.e_tag) == ACL_OTHER) others = le16toh(e.e_perm);
    for (posix_acl_xattr_entry& e : entries)
        if (le16toh(e.e_tag) == ACL_GROUP_OBJ) e.e_perm = htole16(le16toh(e.e_perm) & others);
    memcpy(acl.data() + header, entries.data(), entries.size() * sizeof(posix_acl_xattr_entry));
}

// EINVAL: an id this user namespace cannot name.
bool Refused() { return errno == EPERM || errno == EINVAL; }

}  // namespace

bool TakeOverAccess(int fd, const std::string& target) {
    struct stat old;
    const bool replaces = lstat(target.c_str(), &old) == 0;
    if (!replaces && errno != ENOENT) return false;
    if (!replaces || !S_ISREG(old.st_mode)) return g_fileOps->fchmod(fd, 0666 & ~CurrentUmask()) == 0;
    std::string acl;
    if (!ReadAcl(target, acl)) return false;

    struct stat now;
    if (fstat(fd, &now) != 0) return false;
    // Only a privileged process may give a file away; any other keeps it, as before.
    if (now.st_uid != old.st_uid && g_fileOps->fchown(fd, old.st_uid, gid_t(-1)) != 0 && !Refused())
        return false;
    mode_t mode = old.st_mode & 0777;
    if (now.st_gid != old.st_gid && g_fileOps->fchown(fd, uid_t(-1), old.st_gid) != 0) {
        // The old group's rights must not pass to another group.
        if (!Refused()) return false;
        mode &= ~(070 & ~((mode & 07) << 3));
        LimitOwningGroup(acl);
    }
    if (g_fileOps->fchmod(fd, mode) != 0) return false;
    // Set last: the ACL sets the group bits to its mask.
    if (!acl.empty()) return g_fileOps->fsetxattr(fd, kAccessAcl, acl.data(), acl.size(), 0) == 0;
    // The folder's default ACL may have given the temporary one.
    return g_fileOps->fremovexattr(fd, kAccessAcl) == 0 || errno == ENODATA || errno == ENOTSUP;
}

}  // namespace tarvelo::image

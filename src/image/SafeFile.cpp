#include "image/SafeFile.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <random>
#include <vector>

#include "common/Errors.h"
#include "image/FileOps.h"

namespace tarvelo::image {
namespace {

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

// Writes every byte, going on after partial writes and signals.
bool WriteAll(int fd, const iovec* parts, int count) {
    std::vector<iovec> left(parts, parts + count);
    iovec* iov = left.data();
    while (count > 0) {
        const ssize_t written = g_fileOps->writev(fd, iov, count);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (written == 0) return false;  // no progress; would loop forever
        size_t done = size_t(written);
        while (count > 0 && done >= iov->iov_len) {
            done -= iov->iov_len;
            ++iov;
            --count;
        }
        if (count > 0) {
            iov->iov_base = static_cast<char*>(iov->iov_base) + done;
            iov->iov_len -= done;
        }
    }
    return true;
}

// Gives the new file the access bits and group of the regular file it replaces, else
// those of a new file. Set-user and set-group bits are not kept, as writing into the
// file would clear them too. Where the group cannot be kept, the group gets no more
// than everyone else: the old group's rights must not pass to another group.
bool TakeOverPermissions(int fd, const std::string& target) {
    struct stat old;
    const bool replaces = lstat(target.c_str(), &old) == 0;
    if (!replaces && errno != ENOENT) return false;
    if (!replaces || !S_ISREG(old.st_mode)) return g_fileOps->fchmod(fd, 0666 & ~CurrentUmask()) == 0;
    mode_t mode = old.st_mode & 0777;
    struct stat now;
    if (fstat(fd, &now) != 0) return false;
    if (now.st_gid != old.st_gid && g_fileOps->fchown(fd, uid_t(-1), old.st_gid) != 0) {
        // EINVAL: a group this user namespace cannot name.
        if (errno != EPERM && errno != EINVAL) return false;
        mode &= ~(070 & ~((mode & 07) << 3));
    }
    return g_fileOps->fchmod(fd, mode) == 0;
}

bool IsWritable(const std::string& name, const struct stat& st) {
    // access() says yes to root for any file; a file without write bits
    // is still meant to stay as it is.
    return access(name.c_str(), W_OK) == 0 && (st.st_mode & 0222) != 0;
}

}  // namespace

SafeFile::SafeFile(const std::string& fileName) : fileName_(fileName) {
    auto cannotCreate = [&fileName] { return EFCreateError("Cannot create file " + fileName); };
    if (fileName.empty() || fileName.back() == '/') throw cannotCreate();

    // Through a symbolic link, replace what it points to and keep the link.
    target_ = fileName;
    struct stat st;
    if (lstat(fileName.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        std::unique_ptr<char, decltype(&free)> real(realpath(fileName.c_str(), nullptr), free);
        if (real) {
            target_ = real.get();
        } else if (stat(fileName.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
            // A link to what has no path (/dev/stdout on a pipe): written in place.
            inPlace_ = true;
            return;
        } else {
            throw cannotCreate();
        }
    }

    const size_t slash = target_.rfind('/');
    const std::string folder =
        slash == std::string::npos ? "." : slash == 0 ? "/" : target_.substr(0, slash);
    const std::string base = slash == std::string::npos ? target_ : target_.substr(slash + 1);

    bool exists = false;
    if (stat(target_.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode) || !IsWritable(target_, st)) throw cannotCreate();
        exists = true;
    } else if (errno != ENOENT) {
        throw cannotCreate();
    }
    if (!exists) {
        struct stat folderStat;
        if (stat(folder.c_str(), &folderStat) != 0 || !S_ISDIR(folderStat.st_mode))
            throw cannotCreate();
    }

    if (exists && !S_ISREG(st.st_mode)) {
        // Devices and pipes cannot be replaced; they are written as they are.
        inPlace_ = true;
        return;
    }

    // Short enough that the temporary's name stays within NAME_MAX.
    pattern_ = (slash == std::string::npos ? std::string() : target_.substr(0, slash + 1)) + "." +
               base.substr(0, 200) + ".XXXXXX.tmp";
    fd_ = g_fileOps->openUnnamed(folder.c_str());
    unnamed_ = fd_ >= 0;
    if (!unnamed_) {
        temp_ = pattern_;
        fd_ = g_fileOps->mkstemps(temp_.data(), 4);
        if (fd_ < 0) {
            temp_.clear();
            throw cannotCreate();
        }
    }
}

SafeFile::~SafeFile() { Discard(); }

void SafeFile::Discard() {
    if (fd_ >= 0) g_fileOps->close(fd_);
    fd_ = -1;
    if (!temp_.empty()) g_fileOps->unlink(temp_.c_str());
    temp_.clear();
    closed_ = true;
}

void SafeFile::Check() const {
    if (closed_) throw EInvalidOperation("The file " + fileName_ + " is already closed");
}

void SafeFile::OpenInPlace() {
    // Opened as late as possible: a pipe's open waits for its reader.
    fd_ = open(target_.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd_ < 0) {
        Discard();
        throw EFCreateError("Cannot create file " + fileName_);
    }
}

void SafeFile::WriteAt(uint64_t offset, const iovec* parts, int count) {
    Check();
    if (inPlace_) {
        if (offset != position_) throw EInvalidOperation("A device or a pipe is written in order");
        if (fd_ < 0) OpenInPlace();
    }
    const bool placed = inPlace_ || lseek(fd_, off_t(offset), SEEK_SET) >= 0;
    if (!placed || !WriteAll(fd_, parts, count)) {
        Discard();
        throw EWriteError("Stream write error");
    }
    if (inPlace_)
        for (int i = 0; i < count; ++i) position_ += parts[i].iov_len;
}

void SafeFile::Commit() {
    Check();
    if (inPlace_) {
        if (fd_ < 0) OpenInPlace();
        const int fd = fd_;
        fd_ = -1;
        closed_ = true;
        if (g_fileOps->close(fd) != 0) throw EWriteError("Stream write error");
        return;
    }
    // Before the file takes a name others could open it by; the temporary is 0600 until here.
    if (!TakeOverPermissions(fd_, target_)) {
        Discard();
        throw EFCreateError("Cannot create file " + fileName_);
    }
    if (unnamed_) {
        // The complete file gets a name of its own first; a link cannot replace one.
        std::mt19937_64 random(std::random_device{}());
        for (int attempt = 0; attempt < 100 && temp_.empty(); ++attempt) {
            std::string name = pattern_;
            const size_t at = name.size() - 4 - 6;
            for (size_t i = 0; i < 6; ++i) name[at + i] = "abcdefghijklmnopqrstuvwxyz0123456789"[random() % 36];
            if (g_fileOps->nameUnnamed(fd_, name.c_str()) == 0)
                temp_ = name;
            else if (errno != EEXIST)
                break;
        }
        if (temp_.empty()) {
            Discard();
            throw EFCreateError("Cannot create file " + fileName_);
        }
    }
    // A failed close can be a late write error (NFS, quotas); the fd is gone.
    const int fd = fd_;
    fd_ = -1;
    if (g_fileOps->close(fd) != 0) {
        Discard();
        throw EWriteError("Stream write error");
    }
    if (g_fileOps->rename(temp_.c_str(), target_.c_str()) != 0) {
        Discard();
        throw EFCreateError("Cannot create file " + fileName_);
    }
    temp_.clear();
    closed_ = true;
}

}  // namespace tarvelo::image

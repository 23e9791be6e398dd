#include "image/SafeFile.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "common/Errors.h"
#include "image/FileAccess.h"
#include "image/FileOps.h"

namespace tarvelo::image {
namespace {

// The program's fixed text, then the system's reason for it.
std::string WithReason(const std::string& text, int error) { return text + ". " + std::strerror(error) + "."; }

EFCreateError CannotCreate(const std::string& fileName, int error) {
    return EFCreateError(WithReason("Cannot create file " + fileName, error));
}

EWriteError WriteFailed(int error) { return EWriteError(WithReason("Stream write error", error)); }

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
        if (written == 0) {  // no progress; would loop forever
            errno = EIO;
            return false;
        }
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

bool IsWritable(const std::string& name, const struct stat& st) {
    // access() says yes to root for any file; a file without write bits
    // is still meant to stay as it is, and refused as access() refuses others.
    if (access(name.c_str(), W_OK) != 0) return false;
    if ((st.st_mode & 0222) != 0) return true;
    errno = EACCES;
    return false;
}

}  // namespace

SafeFile::SafeFile(const std::string& fileName) : fileName_(fileName) {
    // What open(2) says of such names.
    if (fileName.empty()) throw CannotCreate(fileName, ENOENT);
    if (fileName.back() == '/') throw CannotCreate(fileName, EISDIR);

    // Through a symbolic link, replace what it points to and keep the link.
    target_ = fileName;
    struct stat st;
    if (lstat(fileName.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        std::unique_ptr<char, decltype(&free)> real(realpath(fileName.c_str(), nullptr), free);
        const int realError = errno;
        if (real) {
            target_ = real.get();
        } else if (stat(fileName.c_str(), &st) == 0) {
            // A link to what has no path (/dev/stdout on a pipe): written in place.
            if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) throw CannotCreate(fileName, realError);
            inPlace_ = true;
            return;
        } else if (errno == ENOENT) {
            // "No such file or directory" would deny the link the user sees.
            char to[PATH_MAX];
            const ssize_t length = std::max<ssize_t>(readlink(fileName.c_str(), to, sizeof to), 0);
            throw EFCreateError("Cannot create file " + fileName + ". The symbolic link leads to " +
                                std::string(to, size_t(length)) + ", which does not exist.");
        } else {
            throw CannotCreate(fileName, errno);
        }
    }

    const size_t slash = target_.rfind('/');
    folder_ = slash == std::string::npos ? "." : slash == 0 ? "/" : target_.substr(0, slash);
    const std::string& folder = folder_;
    const std::string base = slash == std::string::npos ? target_ : target_.substr(slash + 1);

    bool exists = false;
    if (stat(target_.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) throw CannotCreate(fileName, EISDIR);
        if (!IsWritable(target_, st)) throw CannotCreate(fileName, errno);
        exists = true;
    } else if (errno != ENOENT) {
        throw CannotCreate(fileName, errno);
    }
    if (!exists) {
        struct stat folderStat;
        if (stat(folder.c_str(), &folderStat) != 0) throw CannotCreate(fileName, errno);
        if (!S_ISDIR(folderStat.st_mode)) throw CannotCreate(fileName, ENOTDIR);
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
            throw CannotCreate(fileName, errno);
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

template <typename Error>
void SafeFile::Fail(const Error& error) {
    Discard();
    throw error;
}

void SafeFile::Check() const {
    if (closed_) throw EInvalidOperation("The file " + fileName_ + " is already closed");
}

void SafeFile::OpenInPlace() {
    // Opened as late as possible: a pipe's open waits for its reader.
    fd_ = open(target_.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd_ < 0) Fail(CannotCreate(fileName_, errno));
}

void SafeFile::WriteAt(uint64_t offset, const iovec* parts, int count) {
    Check();
    if (inPlace_) {
        if (offset != position_) throw EInvalidOperation("A device or a pipe is written in order");
        if (fd_ < 0) OpenInPlace();
    }
    const bool placed = inPlace_ || lseek(fd_, off_t(offset), SEEK_SET) >= 0;
    if (!placed || !WriteAll(fd_, parts, count)) Fail(WriteFailed(errno));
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
        if (g_fileOps->close(fd) != 0) throw WriteFailed(errno);
        return;
    }
    // Before the file takes a name others could open it by; the temporary is 0600 until here.
    if (!TakeOverAccess(fd_, target_)) Fail(CannotCreate(fileName_, errno));
    // On the disk, with its access, before it takes a name: the rename can reach the
    // disk before the data, and a power loss then leaves the name on an empty or cut file.
    if (g_fileOps->fsync(fd_) != 0) Fail(WriteFailed(errno));
    if (unnamed_) {
        // The complete file gets a name of its own first; a link cannot replace one.
        std::mt19937_64 random(std::random_device{}());
        int error = EEXIST;
        for (int attempt = 0; attempt < 100 && error == EEXIST; ++attempt) {
            std::string name = pattern_;
            const size_t at = name.size() - 4 - 6;
            for (size_t i = 0; i < 6; ++i) name[at + i] = "abcdefghijklmnopqrstuvwxyz0123456789"[random() % 36];
            if (g_fileOps->nameUnnamed(fd_, name.c_str()) == 0) {
                temp_ = name;
                error = 0;
            } else {
                error = errno;
            }
        }
        if (error != 0) Fail(CannotCreate(fileName_, error));
    }
    // A failed close can be a late write error (NFS, quotas); the fd is gone.
    const int fd = fd_;
    fd_ = -1;
    if (g_fileOps->close(fd) != 0) Fail(WriteFailed(errno));
    if (g_fileOps->rename(temp_.c_str(), target_.c_str()) != 0) Fail(CannotCreate(fileName_, errno));
    temp_.clear();
    closed_ = true;
    // Makes the new name itself survive a power loss. A failure is not the run's: the
    // picture is complete under its name, the old one is gone, and an error would say
    // otherwise (some file systems cannot sync a folder at all).
    g_fileOps->syncFolder(folder_.c_str());
}

}  // namespace tarvelo::image

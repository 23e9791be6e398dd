#include "image/Bmp.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstring>
#include <limits>
#include <memory>
#include <random>

#include "common/Errors.h"
#include "image/FileOps.h"

namespace tarvelo::image {
namespace {

constexpr uint64_t kSaturated = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kField32 = 4294967295u;  // largest unsigned 32-bit field
constexpr int64_t kSignedField32 = std::numeric_limits<int32_t>::max();

uint64_t MulSat(uint64_t a, uint64_t b) {
    if (a != 0 && b > kSaturated / a) return kSaturated;
    return a * b;
}

uint64_t AddSat(uint64_t a, uint64_t b) { return b > kSaturated - a ? kSaturated : a + b; }

uint64_t HeadersSize(int bitsPerPixel) {
    return kBmpFileHeaderSize + kBmpInfoHeaderSize + 4ull * BmpColourCount(bitsPerPixel);
}

// Header fields, least significant byte first.
class LittleEndian {
public:
    explicit LittleEndian(size_t capacity) { bytes_.reserve(capacity); }
    void U16(uint16_t v) { Put(v, 2); }
    void U32(uint32_t v) { Put(v, 4); }
    void I32(int32_t v) { Put(uint32_t(v), 4); }
    void U8(uint8_t v) { bytes_.push_back(char(v)); }
    std::string Take() { return std::move(bytes_); }

private:
    void Put(uint32_t v, int n) {
        for (int i = 0; i < n; ++i) bytes_.push_back(char((v >> (8 * i)) & 0xFF));
    }
    std::string bytes_;
};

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
bool WriteAll(int fd, iovec* iov, int count) {
    while (count > 0) {
        const ssize_t written = g_fileOps->writev(fd, iov, count);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (written == 0) return false;  // no progress; would loop forever
        size_t left = size_t(written);
        while (count > 0 && left >= iov->iov_len) {
            left -= iov->iov_len;
            ++iov;
            --count;
        }
        if (count > 0) {
            iov->iov_base = static_cast<char*>(iov->iov_base) + left;
            iov->iov_len -= left;
        }
    }
    return true;
}

bool WritePicture(int fd, const std::string& headers, const PixelSurface& surface) {
    iovec iov[2];
    iov[0].iov_base = const_cast<char*>(headers.data());
    iov[0].iov_len = headers.size();
    iov[1].iov_base = const_cast<uint8_t*>(surface.Data());
    iov[1].iov_len = surface.SizeBytes();
    return WriteAll(fd, iov, 2);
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

uint32_t BmpColourCount(int bitsPerPixel) {
    return bitsPerPixel <= 8 ? 1u << bitsPerPixel : 0u;
}

uint64_t BmpStride(int64_t width, int bitsPerPixel) {
    switch (bitsPerPixel) {
        case 32: case 24: case 16: case 8: case 4: case 1: break;
        default:
            throw EInvalidOperation("Unsupported colour depth: " +
                                    std::to_string(bitsPerPixel) + " bits per pixel");
    }
    if (width < 0) return kSaturated;
    const uint64_t bits = MulSat(uint64_t(width), uint64_t(bitsPerPixel));
    if (bits > kSaturated - 31) return kSaturated;
    return (bits + 31) / 32 * 4;
}

uint64_t BmpFileSize(int64_t width, int64_t height, int bitsPerPixel) {
    const uint64_t stride = BmpStride(width, bitsPerPixel);
    if (height < 0 || stride == kSaturated) return kSaturated;
    return AddSat(HeadersSize(bitsPerPixel), MulSat(stride, uint64_t(height)));
}

void CheckPictureSize(int64_t width, int64_t height, int bitsPerPixel) {
    const uint64_t stride = BmpStride(width, bitsPerPixel);
    const uint64_t imageSize = height < 0 ? kSaturated : MulSat(stride, uint64_t(height));
    if (width < 0 || height < 0 || width > kSignedField32 || height > kSignedField32 ||
        imageSize > kField32 || BmpFileSize(width, height, bitsPerPixel) > kField32) {
        throw ERangeError("The page is " + std::to_string(width) + " x " + std::to_string(height) +
                          " pixels; that picture is too large to write as a BMP file");
    }
}

std::string EncodeHeaders(const PixelSurface& surface) {
    const int bpp = surface.BitsPerPixel();
    CheckPictureSize(surface.Width(), surface.Height(), bpp);
    const uint32_t colours = BmpColourCount(bpp);
    const uint32_t offset = uint32_t(HeadersSize(bpp));
    const uint32_t imageSize = uint32_t(surface.SizeBytes());

    LittleEndian out(offset);
    // BITMAPFILEHEADER
    out.U8('B');
    out.U8('M');
    out.U32(offset + imageSize);  // bfSize
    out.U16(0);                   // bfReserved1
    out.U16(0);                   // bfReserved2
    out.U32(offset);              // bfOffBits
    // BITMAPINFOHEADER
    out.U32(kBmpInfoHeaderSize);  // biSize
    out.I32(surface.Width());     // biWidth
    out.I32(surface.Height());    // biHeight: positive, rows bottom-up
    out.U16(1);                   // biPlanes
    out.U16(uint16_t(bpp));       // biBitCount
    out.U32(0);                   // biCompression: BI_RGB
    out.U32(imageSize);           // biSizeImage
    out.I32(0);                   // biXPelsPerMeter
    out.I32(0);                   // biYPelsPerMeter
    out.U32(colours);             // biClrUsed
    out.U32(0);                   // biClrImportant
    // RGBQUAD colour table
    for (uint32_t rgb : surface.Palette()) {
        out.U8(uint8_t(rgb));
        out.U8(uint8_t(rgb >> 8));
        out.U8(uint8_t(rgb >> 16));
        out.U8(0);
    }
    return out.Take();
}

BmpFileWriter::BmpFileWriter(const std::string& fileName) : fileName_(fileName) {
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
        // Devices and pipes cannot be replaced; they are written as they are, at Commit.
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

BmpFileWriter::~BmpFileWriter() { Discard(); }

void BmpFileWriter::Discard() {
    if (fd_ >= 0) g_fileOps->close(fd_);
    fd_ = -1;
    if (!temp_.empty()) g_fileOps->unlink(temp_.c_str());
    temp_.clear();
}

void BmpFileWriter::WriteRows(const PixelSurface& surface, int32_t top, int32_t count) {
    if (fd_ < 0 || count <= 0) return;  // in place: all of it at Commit
    const uint64_t headers = HeadersSize(surface.BitsPerPixel());
    // Bottom-up: the page's rows top .. top+count-1 are one stretch of the file.
    const uint64_t first = uint64_t(surface.Height() - top - count);
    iovec iov;
    iov.iov_base = const_cast<uint8_t*>(surface.Data() + first * surface.Stride());
    iov.iov_len = size_t(count) * surface.Stride();
    if (lseek(fd_, off_t(headers + first * surface.Stride()), SEEK_SET) < 0 || !WriteAll(fd_, &iov, 1)) {
        Discard();
        throw EWriteError("Stream write error");
    }
    rowsWritten_ += count;
}

void BmpFileWriter::Commit(const PixelSurface& surface) {
    const std::string headers = EncodeHeaders(surface);
    if (pattern_.empty()) {
        const int fd = open(target_.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) throw EFCreateError("Cannot create file " + fileName_);
        const bool written = WritePicture(fd, headers, surface);
        const bool closed = g_fileOps->close(fd) == 0;
        if (!written || !closed) throw EWriteError("Stream write error");
        return;
    }
    bool written;
    if (rowsWritten_ == surface.Height()) {
        iovec iov = {const_cast<char*>(headers.data()), headers.size()};
        written = lseek(fd_, 0, SEEK_SET) == 0 && WriteAll(fd_, &iov, 1);
    } else {
        written = lseek(fd_, 0, SEEK_SET) == 0 && WritePicture(fd_, headers, surface);
    }
    if (!written) {
        Discard();
        throw EWriteError("Stream write error");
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
}

void WriteBmpFile(const PixelSurface& surface, const std::string& fileName) {
    BmpFileWriter writer(fileName);
    writer.Commit(surface);
}

}  // namespace tarvelo::image

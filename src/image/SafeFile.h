#pragma once
// A file replaced only once it is complete. It is written to a temporary in the
// target's folder (an unnamed one where the file system allows, so a killed run
// leaves nothing), readable by its owner alone until Commit gives it the access
// of the file it replaces (see FileAccess.h) and then the name. Through a symbolic
// link the file it leads to is replaced and the link kept. Its data is on the disk
// before it takes the name, and the folder after, so that a power loss leaves the old
// file or the new one, never an empty or cut one. Devices and pipes are written in
// place, and not synced. Until Commit, and on every failure, an existing file stays
// as it was and no temporary remains.
#include <sys/uio.h>

#include <cstdint>
#include <string>

namespace tarvelo::image {

class SafeFile {
public:
    // Checks the name and opens the temporary. EFCreateError("Cannot create file
    // <name>. <the system's reason>.") when the name cannot be made or replaced:
    // empty, a folder, in a missing folder, a file without write permission, a link
    // that leads nowhere (its reason says where it leads).
    explicit SafeFile(const std::string& fileName);
    // Before Commit, as Discard.
    ~SafeFile();
    SafeFile(const SafeFile&) = delete;
    SafeFile& operator=(const SafeFile&) = delete;

    // False for a device or a pipe: it is opened at the first write and written
    // in order, each write starting where the last ended.
    bool Seekable() const { return !inPlace_; }

    // Writes the parts one after another from `offset` on, going on after partial
    // writes and signals. EWriteError("Stream write error. <reason>.") when writing fails;
    // EFCreateError when a device or a pipe cannot be opened. The file is discarded
    // on either.
    void WriteAt(uint64_t offset, const iovec* parts, int count);

    // Syncs the complete temporary and gives it the target's name. EFCreateError when
    // it cannot take the name or the access, EWriteError when the sync or closing
    // reveals a late write error; the temporary is discarded then.
    void Commit();

    // Removes the temporary and leaves the target as it was. Safe to call twice.
    void Discard();

private:
    void OpenInPlace();
    // Discards the file, then throws the error, made while errno still held its reason.
    template <typename Error>
    [[noreturn]] void Fail(const Error& error);
    void Check() const;

    std::string fileName_;
    std::string target_;   // what the name points to
    std::string folder_;   // the target's, synced once it has the name
    std::string temp_;     // the temporary's name; empty while it has none
    std::string pattern_;  // for naming an unnamed temporary at Commit
    bool unnamed_ = false;
    bool inPlace_ = false;  // a device or a pipe
    bool closed_ = false;   // committed or discarded
    int fd_ = -1;
    uint64_t position_ = 0;  // in place: bytes written so far
};

}  // namespace tarvelo::image

/*
 * Checks that a file is replaced whole or not at all: SafeFile gathers the bytes in a temporary
 * through WriteAt, and Commit puts it under the wanted name. Many tests go through Replace, then
 * look at the content, the mode and the names left in a scratch folder. System calls run through a
 * table of functions, and Faults swaps some of them for a scope, either to fail or to note what
 * happens. Those functions keep their state in the g_ globals, which a test has to set before it
 * relies on them. Pipes and devices are the exception: they are written in place.
 */
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <endian.h>
#include <linux/capability.h>
#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/Errors.h"
#include "image/FileOps.h"
#include "image/SafeFile.h"
#include "support/Scratch.h"

using namespace tarvelo::image;
using tarvelo::test::ReadFile;
using tarvelo::test::WriteFile;
namespace fs = std::filesystem;

namespace {

// Bytes of no particular meaning, long enough for many small writes.
const std::string& Content() {
    static const std::string bytes = [] {
        std::string s(180, '\0');
        // 53 does not divide the 90 bytes of half the string, so the halves differ and a part
        // written twice, or in the wrong place, shows. 'A' + 52 is 'u', so the text stays plain
        // ASCII.
        for (size_t i = 0; i < s.size(); ++i) s[i] = char('A' + i % 53);
        return s;
    }();
    return bytes;
}

// Writes Content() in two parts, as the BMP writer writes headers and rows, and commits.
void Replace(const std::string& name) {
    SafeFile file(name);
    // Two parts of 90 bytes in one WriteAt, so the gathering of several parts is covered too. The
    // const_cast is there because iovec serves reading as well and has no const pointer; the bytes
    // are not changed.
    const size_t half = Content().size() / 2;
    const iovec parts[2] = {{const_cast<char*>(Content().data()), half},
                            {const_cast<char*>(Content().data()) + half, Content().size() - half}};
    file.WriteAt(0, parts, 2);
    file.Commit();
}

// Catches the error of `f` and checks its kind and text.
void ExpectError(const std::function<void()>& f, const std::string& kind, const std::string& text) {
    // Compares the class name, so a derived type does not pass for its base as it would with
    // EXPECT_THROW. An exception that is not a tarvelo::Exception goes through and fails the test.
    try {
        f();
        ADD_FAILURE() << "no error; expected " << kind;
    } catch (const tarvelo::Exception& e) {
        EXPECT_EQ(e.ClassName(), kind);
        EXPECT_EQ(e.what(), text);
    }
}

// For one scope this thread lacks root's override of file permissions, as any
// other user does; nothing changes for one that is not root.
class DacOverrideDropped {
public:
    // Reads the thread's capabilities and clears two of them in the effective set only. They stay
    // in the permitted set, which is what lets the destructor raise them again.
    DacOverrideDropped() {
        if (Capset(saved_, false) == 0) {
            // Version 3 spreads the capabilities over two words of 32 bits. Both of these have low
            // numbers and so sit in the first.
            __user_cap_data_struct dropped[2] = {saved_[0], saved_[1]};
            dropped[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
            // Set only when the change took hold, so the destructor does not write back a state
            // that was never read or altered.
            active_ = Capset(dropped, true) == 0;
        }
    }
    ~DacOverrideDropped() {
        if (active_) Capset(saved_, true);
    }
    DacOverrideDropped(const DacOverrideDropped&) = delete;
    DacOverrideDropped& operator=(const DacOverrideDropped&) = delete;

private:
    static int Capset(__user_cap_data_struct* data, bool set) {
        __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
        return int(syscall(set ? SYS_capset : SYS_capget, &header, data));
    }
    __user_cap_data_struct saved_[2] = {};
    bool active_ = false;
};

class SafeFileTest : public ::testing::Test {
protected:
    std::string Path(const std::string& name) const { return scratch_.File(name); }
    std::set<std::string> Names() const {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(scratch_.Path())) names.insert(e.path().filename());
        return names;
    }

    tarvelo::test::ScratchDir scratch_;
};

// Replaces one call for the length of a test.
class Faults {
public:
    // Starts from the real calls, lets patch change the ones it cares about, and installs the
    // table last, so the code under test does not meet a half-made one.
    explicit Faults(const std::function<void(FileOps&)>& patch) : ops_(SystemFileOps()) {
        patch(ops_);
        scope_.emplace(&ops_);
    }

private:
    // Declared before scope_, so it is destroyed after it: scope_ is given the address of ops_.
    // The optional lets scope_ be made after patch has run.
    FileOps ops_;
    std::optional<ScopedFileOps> scope_;
};

void NoUnnamedFiles(FileOps& o) {
    // The answer a file system gives when it cannot make files without a name; SafeFile is then
    // expected to make a named one through mkstemps.
    o.openUnnamed = [](const char*) {
        errno = EOPNOTSUPP;
        return -1;
    };
}

// Writes half of what it is asked, then finds the disk full.
int g_calls = 0;
// Given both of Replace's parts at once it writes min(90, 180 / 2) = 90 bytes and fails on the
// next call. It counts from zero, so g_calls must be reset first.
ssize_t HalfThenFull(int fd, const iovec* iov, int n) {
    if (g_calls++ > 0) {
        errno = ENOSPC;
        return -1;
    }
    size_t total = 0;
    for (int i = 0; i < n; ++i) total += iov[i].iov_len;
    return ::write(fd, iov[0].iov_base, std::min(iov[0].iov_len, total / 2));
}

// Seven bytes at a time, interrupted before each.
ssize_t Trickle(int fd, const iovec* iov, int n) {
    // Even calls are interrupted and odd ones write, so g_calls has to start at 0 for the first
    // call to be an interruption.
    if (g_calls++ % 2 == 0) {
        errno = EINTR;
        return -1;
    }
    int i = 0;
    while (i < n && iov[i].iov_len == 0) ++i;
    if (i == n) return 0;
    // Takes bytes from the first non-empty part only, so a part of 90 needs 13 calls that write:
    // twelve of 7 bytes and one of 6.
    return ::write(fd, iov[i].iov_base, std::min<size_t>(iov[i].iov_len, 7));
}

// The syncs and namings of a Commit, in order, with the size the file had at its sync.
std::vector<std::string> g_steps;

int FsyncNoted(int fd) {
    struct stat st;
    // The size goes into the text, so a sync that came before the last write would show as a
    // smaller number. If fstat fails, -1 is noted.
    g_steps.push_back("sync file of " + std::to_string(fstat(fd, &st) == 0 ? st.st_size : -1) + " bytes");
    return ::fsync(fd);
}

int NameNoted(int fd, const char* name) {
    g_steps.push_back("name");
    // Through the real table: the one in force has this very function in it and would call itself.
    return SystemFileOps().nameUnnamed(fd, name);
}

int RenameNoted(const char* from, const char* to) {
    g_steps.push_back("rename");
    return ::rename(from, to);
}

int SyncFolderNoted(const char* folder) {
    g_steps.push_back("sync folder " + std::string(folder));
    return SystemFileOps().syncFolder(folder);
}

void NoteSteps(FileOps& o) {
    o.fsync = FsyncNoted;
    o.nameUnnamed = NameNoted;
    o.rename = RenameNoted;
    o.syncFolder = SyncFolderNoted;
}

// ACLs in the kernel's form, as setfacl writes them and getfacl reads them.
constexpr char kAccessAcl[] = "system.posix_acl_access";
constexpr char kDefaultAcl[] = "system.posix_acl_default";
constexpr uint32_t kNobody = 65534;

struct AclEntry {
    uint16_t tag;
    uint16_t perm;
    uint32_t id = uint32_t(ACL_UNDEFINED_ID);
};

// A version word and eight bytes per entry, all little-endian, so five entries make 44 bytes. The
// kernel wants the order owner, named users, owning group, named groups, mask, others, and refuses
// a list that breaks it. It returns the same form, so tests can compare strings.
std::string Acl(std::initializer_list<AclEntry> entries) {
    const posix_acl_xattr_header header = {htole32(POSIX_ACL_XATTR_VERSION)};
    std::string acl(reinterpret_cast<const char*>(&header), sizeof header);
    for (const AclEntry& e : entries) {
        const posix_acl_xattr_entry entry = {htole16(e.tag), htole16(e.perm), htole32(e.id)};
        acl.append(reinterpret_cast<const char*>(&entry), sizeof entry);
    }
    return acl;
}

// "" for none.
std::string AclOf(const std::string& name) {
    char acl[4096];
    const ssize_t size = lgetxattr(name.c_str(), kAccessAcl, acl, sizeof acl);
    return size < 0 ? "" : std::string(acl, size_t(size));
}

std::string AclOf(int fd) {
    char acl[4096];
    const ssize_t size = fgetxattr(fd, kAccessAcl, acl, sizeof acl);
    return size < 0 ? "" : std::string(acl, size_t(size));
}

// What the temporary's mode was while it was written (all bits seen), and its mode
// and ACL each time it took a name.
mode_t g_modeWhileWriting = 0;
std::vector<mode_t> g_modesAtNaming;
std::vector<std::string> g_aclsAtNaming;

ssize_t WritevNotingMode(int fd, const iovec* iov, int n) {
    struct stat st;
    // Adds up the bits over all writes, so a mode that was too wide for even one of them shows at
    // the end.
    if (fstat(fd, &st) == 0) g_modeWhileWriting |= st.st_mode & 07777;
    return ::writev(fd, iov, n);
}

int NameNotingMode(int fd, const char* name) {
    struct stat st;
    if (fstat(fd, &st) == 0) g_modesAtNaming.push_back(st.st_mode & 07777);
    g_aclsAtNaming.push_back(AclOf(fd));
    return SystemFileOps().nameUnnamed(fd, name);
}

int RenameNotingMode(const char* from, const char* to) {
    struct stat st;
    if (stat(from, &st) == 0) g_modesAtNaming.push_back(st.st_mode & 07777);
    g_aclsAtNaming.push_back(AclOf(from));
    return ::rename(from, to);
}

// fchown failing with this errno; 0 for the real call.
int g_fchownErrno = 0;
int FchownFailing(int fd, uid_t owner, gid_t group) {
    if (g_fchownErrno == 0) return ::fchown(fd, owner, group);
    errno = g_fchownErrno;
    return -1;
}

mode_t ModeOf(const std::string& name) {
    struct stat st;
    // -1 lies outside the 07777 mask, so a missing file does not match any expected mode.
    return stat(name.c_str(), &st) == 0 ? st.st_mode & 07777 : mode_t(-1);
}

// A group the file's owner may give it other than the one new files get; none when
// the process is not root and has no second group.
std::optional<gid_t> SecondGroup() {
    // Root may give any group, so a number is enough; the second number serves in case the first
    // is the process's own.
    if (geteuid() == 0) return getegid() == 4242 ? 4243 : 4242;
    std::vector<gid_t> groups(size_t(getgroups(0, nullptr)) + 1);
    groups.resize(size_t(std::max(0, getgroups(int(groups.size()), groups.data()))));
    for (gid_t g : groups)
        if (g != getegid()) return g;
    return std::nullopt;
}

}  // namespace

TEST_F(SafeFileTest, WritesNewFileWithModeFromUmask) {
    for (mode_t mask : {mode_t(022), mode_t(077), mode_t(0)}) {
        const std::string name = Path("out" + std::to_string(mask) + ".bmp");
        // The modes expected are 0666 less the mask: 0644, 0600 and 0666. The mask belongs to the
        // whole process, so it is put back before anything is checked.
        const mode_t old = umask(mask);
        Replace(name);
        umask(old);
        EXPECT_EQ(ReadFile(name), Content());
        EXPECT_EQ(ModeOf(name), 0666 & ~mask) << std::oct << mask;
    }
    EXPECT_EQ(Names().size(), 3u);  // no temporaries left
}

TEST_F(SafeFileTest, ReplacesLongerExistingFileCompletely) {
    const std::string name = Path("page.bmp");
    // Far longer than the new 180 bytes: writing over it in place without cutting it would leave
    // x's after them.
    WriteFile(name, std::string(100000, 'x'));
    Replace(name);
    EXPECT_EQ(ReadFile(name), Content());
    EXPECT_EQ(Names(), std::set<std::string>{"page.bmp"});
}

TEST_F(SafeFileTest, WritesAtOffsetsInAnyOrder) {
    // As bands arrive: the end of the file first, its start last.
    const std::string name = Path("page.bmp");
    SafeFile file(name);
    ASSERT_TRUE(file.Seekable());
    const iovec end = {const_cast<char*>("GHI"), 3}, middle = {const_cast<char*>("DEF"), 3},
                start = {const_cast<char*>("ABC"), 3};
    file.WriteAt(6, &end, 1);
    file.WriteAt(3, &middle, 1);
    file.WriteAt(0, &start, 1);
    file.Commit();
    EXPECT_EQ(ReadFile(name), "ABCDEFGHI");
}

TEST_F(SafeFileTest, RelativeNameInTheWorkingFolder) {
    const fs::path back = fs::current_path();
    // With no slash in the name, the folder for the temporary has to be the working folder. It is
    // changed back before the checks, which use full paths.
    fs::current_path(scratch_.Path());
    Replace("here.bmp");
    fs::current_path(back);
    EXPECT_EQ(ReadFile(Path("here.bmp")), Content());
    EXPECT_EQ(Names(), std::set<std::string>{"here.bmp"});
}

TEST_F(SafeFileTest, RefusesNamesThatCannotBeCreatedWithTheSystemsReason) {
    fs::create_directory(Path("adir"));
    fs::create_directory(Path("locked"));
    chmod(Path("locked").c_str(), 0555);
    WriteFile(Path("locked.bmp"), "old");
    chmod(Path("locked.bmp").c_str(), 0444);  // root ignores this in access()
    WriteFile(Path("plain"), "old");
    fs::create_symlink("nowhere.bmp", Path("dangling.bmp"));
    fs::create_symlink("loop2.bmp", Path("loop1.bmp"));
    fs::create_symlink("loop1.bmp", Path("loop2.bmp"));
    const std::set<std::string> before = Names();

    // locked.bmp lies in a folder that may be written, so a rename over it would succeed; the
    // refusal has to come from the file's own mode. new.bmp/ names a folder by its slash, though
    // nothing is there. The dangling link is the one case with a text that is not the system's.
    const std::pair<std::string, std::string> cases[] = {
        {Path("adir"), "Is a directory"},
        {Path("new.bmp/"), "Is a directory"},
        {Path("missing/out.bmp"), "No such file or directory"},
        {"", "No such file or directory"},
        {Path("locked.bmp"), "Permission denied"},
        {Path("locked/out.bmp"), "Permission denied"},
        {Path("plain/out.bmp"), "Not a directory"},
        {Path(std::string(300, 'n')), "File name too long"},
        {Path("loop1.bmp"), "Too many levels of symbolic links"},
        {Path("dangling.bmp"), "The symbolic link leads to nowhere.bmp, which does not exist"},
    };
    // Root may write in any folder; the folder's refusal shows without that privilege.
    const DacOverrideDropped unprivileged;
    for (const auto& [name, reason] : cases) {
        SCOPED_TRACE(name);
        ExpectError([&] { SafeFile file(name); }, "EFCreateError",
                    "Cannot create file " + name + ". " + reason + ".");
    }
    EXPECT_EQ(Names(), before);
    EXPECT_EQ(ReadFile(Path("locked.bmp")), "old");
    EXPECT_TRUE(fs::is_empty(Path("adir")));
    EXPECT_TRUE(fs::is_empty(Path("locked")));
}

TEST_F(SafeFileTest, FailureAfterTheTemporaryKeepsTheOldFile) {
    struct Case {
        const char* what;
        std::function<void(FileOps&)> patch;
        const char* kind;
        const char* reason;
    };
    // Failures of write, close and sync, which concern the data, are EWriteError; those of making
    // the temporary, naming it or setting its rights are EFCreateError. Each has to leave the old
    // file as it was.
    const Case cases[] = {
        {"write fails halfway", [](FileOps& o) { o.writev = HalfThenFull; }, "EWriteError",
         "No space left on device"},
        {"write makes no progress",
         [](FileOps& o) { o.writev = [](int, const iovec*, int) -> ssize_t { return 0; }; },
         "EWriteError", "Input/output error"},
        {"close reports a late error",
         [](FileOps& o) {
             // Really closes first, or each run would leak a descriptor; then reports the failure
             // a network file system may hold back until close.
             o.close = [](int fd) {
                 ::close(fd);
                 errno = EDQUOT;
                 return -1;
             };
         },
         "EWriteError", "Disk quota exceeded"},
        {"data sync fails",
         [](FileOps& o) {
             o.fsync = [](int) {
                 errno = EIO;
                 return -1;
             };
         },
         "EWriteError", "Input/output error"},
        {"data sync finds the disk full",
         [](FileOps& o) {
             NoUnnamedFiles(o);
             o.fsync = [](int) {
                 errno = ENOSPC;
                 return -1;
             };
         },
         "EWriteError", "No space left on device"},
        {"rename fails",
         [](FileOps& o) {
             // By now an unnamed temporary has been given a name too, so there is a file to
             // remove.
             o.rename = [](const char*, const char*) {
                 errno = EBUSY;
                 return -1;
             };
         },
         "EFCreateError", "Device or resource busy"},
        {"fchmod fails",
         [](FileOps& o) {
             o.fchmod = [](int, mode_t) {
                 errno = EPERM;
                 return -1;
             };
         },
         "EFCreateError", "Operation not permitted"},
        {"temporary cannot be made",
         [](FileOps& o) {
             NoUnnamedFiles(o);
             o.mkstemps = [](char*, int) {
                 errno = EACCES;
                 return -1;
             };
         },
         "EFCreateError", "Permission denied"},
        {"the old file's ACL cannot be read",
         [](FileOps& o) {
             // An ACL that cannot be read must not pass for none: the new file could then grant or
             // lose rights the old one had. ENOTSUP is different and means there is none.
             o.lgetxattr = [](const char*, const char*, void*, size_t) -> ssize_t {
                 errno = EIO;
                 return -1;
             };
         },
         "EFCreateError", "Input/output error"},
        {"the ACL the folder gave the temporary cannot be removed",
         [](FileOps& o) {
             // A folder's default ACL is handed to files made in it. Left on the temporary, it
             // would grant rights the old file did not, so the writer has to give up here.
             o.fremovexattr = [](int, const char*) {
                 errno = EPERM;
                 return -1;
             };
         },
         "EFCreateError", "Operation not permitted"},
        {"unnamed temporary cannot be named",
         [](FileOps& o) {
             o.nameUnnamed = [](int, const char*) {
                 errno = EMLINK;
                 return -1;
             };
         },
         "EFCreateError", "Too many links"},
    };
    const std::string name = Path("page.bmp");
    std::string old(5000, '\0');
    // Includes zero bytes and is longer than the new content, so a file cut short or written over
    // in part is noticed.
    for (size_t i = 0; i < old.size(); ++i) old[i] = char(i * 7);
    WriteFile(name, old);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_calls = 0;
        {
            Faults faults(c.patch);
            ExpectError([&] { Replace(name); }, c.kind,
                        (c.kind == std::string("EWriteError") ? "Stream write error. "
                                                              : "Cannot create file " + name + ". ") +
                            c.reason + ".");
        }
        EXPECT_EQ(ReadFile(name), old);
        EXPECT_EQ(Names(), std::set<std::string>{"page.bmp"});
    }
    // The real calls are back.
    Replace(name);
    EXPECT_EQ(ReadFile(name), Content());
}

TEST_F(SafeFileTest, AFileThatFailedIsNeverCommitted) {
    const std::string name = Path("page.bmp");
    WriteFile(name, "old");
    SafeFile file(name);
    const iovec part = {const_cast<char*>(Content().data()), Content().size()};
    {
        Faults faults([](FileOps& o) { o.writev = [](int, const iovec*, int) -> ssize_t { return 0; }; });
        EXPECT_THROW(file.WriteAt(0, &part, 1), tarvelo::EWriteError);
    }
    // The real calls are back and this write could succeed, but part of the file may be missing,
    // so the failure is remembered and both calls are refused.
    EXPECT_THROW(file.WriteAt(0, &part, 1), tarvelo::EInvalidOperation);
    EXPECT_THROW(file.Commit(), tarvelo::EInvalidOperation);
    EXPECT_EQ(ReadFile(name), "old");
    // file is still alive here, so if its temporary had a name, that was removed at the failure
    // and not left to the destructor.
    EXPECT_EQ(Names(), std::set<std::string>{"page.bmp"});
}

TEST_F(SafeFileTest, TemporaryHasNoNameUntilItIsComplete) {
    // A writer killed before Commit then leaves nothing in the folder; where the file
    // system has no unnamed files, a named temporary serves.
    for (const bool unnamedFiles : {true, false}) {
        SCOPED_TRACE(unnamedFiles ? "unnamed" : "named temporary");
        Faults faults([&](FileOps& o) {
            if (!unnamedFiles) NoUnnamedFiles(o);
        });
        const std::string name = Path("page.bmp");
        {
            SafeFile file(name);
            const iovec part = {const_cast<char*>(Content().data()), Content().size()};
            file.WriteAt(0, &part, 1);
            // Counted between the last write and Commit: an unnamed file is not listed, a named
            // one is.
            EXPECT_EQ(Names().size(), unnamedFiles ? 0u : 1u);
            file.Commit();
        }
        EXPECT_EQ(ReadFile(name), Content());
        EXPECT_EQ(Names(), std::set<std::string>{"page.bmp"});
        fs::remove(name);
    }
}

TEST_F(SafeFileTest, DataIsSyncedBeforeItTakesTheNameAndTheFolderAfter) {
    // The folder synced is the one that holds the new name: a link's target's, not the link's.
    fs::create_directory(Path("sub"));
    WriteFile(Path("sub/real.bmp"), "old");
    fs::create_symlink("sub/real.bmp", Path("link.bmp"));
    WriteFile(Path("old.bmp"), std::string(100000, 'x'));
    const std::string size = std::to_string(Content().size());
    struct Case {
        const char* what;
        std::string name;
        std::string folder;
    };
    const Case cases[] = {
        {"new file", Path("new.bmp"), scratch_.Path()},
        {"existing longer file", Path("old.bmp"), scratch_.Path()},
        {"through a link into another folder", Path("link.bmp"), fs::canonical(Path("sub")).string()},
        {"relative name", "here.bmp", "."},
    };
    const fs::path back = fs::current_path();
    fs::current_path(scratch_.Path());
    for (const bool unnamedFiles : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(unnamedFiles ? "unnamed: " : "named temporary: ") + c.what);
            g_steps.clear();
            {
                Faults faults([&](FileOps& o) {
                    NoteSteps(o);
                    if (!unnamedFiles) NoUnnamedFiles(o);
                });
                Replace(c.name);
            }
            // The data reaches the disk before the rename, or a power loss could leave the name on
            // an empty or partial file. The folder comes last, because it is the rename itself
            // that this sync makes lasting. An unnamed file gets a name in between, since rename
            // works on names.
            std::vector<std::string> expected = {"sync file of " + size + " bytes", "rename", "sync folder " + c.folder};
            if (unnamedFiles) expected.insert(expected.begin() + 1, "name");
            EXPECT_EQ(g_steps, expected);
            EXPECT_EQ(ReadFile(c.name), Content());
        }
    }
    fs::current_path(back);
}

TEST_F(SafeFileTest, AFolderThatCannotBeSyncedStillGetsThePicture) {
    // The picture already has its name; only its surviving a power loss is in doubt.
    const std::string name = Path("page.bmp");
    WriteFile(name, "old");
    Faults faults([](FileOps& o) {
        // Unlike a failed sync of the file, which is an EWriteError, this one is passed over: the
        // rename is done and the old file is gone.
        o.syncFolder = [](const char*) {
            errno = EIO;
            return -1;
        };
    });
    EXPECT_NO_THROW(Replace(name));
    EXPECT_EQ(ReadFile(name), Content());
    EXPECT_EQ(Names(), std::set<std::string>{"page.bmp"});
}

TEST_F(SafeFileTest, DevicesAndPipesAreNotSynced) {
    // fsync on a pipe or /dev/null fails with EINVAL; a device has no folder entry to keep.
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    // A link to the pipe's own descriptor, so the name can be opened like any file although the
    // pipe has no path.
    fs::create_symlink("/proc/self/fd/" + std::to_string(ends[1]), Path("stdout"));
    for (const std::string& name : {std::string("/dev/null"), Path("stdout")}) {
        SCOPED_TRACE(name);
        g_steps.clear();
        {
            Faults faults(NoteSteps);
            EXPECT_NO_THROW(Replace(name));
        }
        // Empty also means no naming and no rename: a rename would put a plain file where the link
        // or device was.
        EXPECT_EQ(g_steps, std::vector<std::string>{});
    }
    // The reading loop below ends only when no writer is left, so this end has to be closed first.
    // The 180 bytes wait in the pipe's buffer meanwhile.
    close(ends[1]);
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = read(ends[0], buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
    close(ends[0]);
    EXPECT_EQ(got, Content());
}

TEST_F(SafeFileTest, ReplacedFileKeepsItsModeAndTheTemporaryIsPrivate) {
    struct Case {
        const char* what;
        std::optional<mode_t> old;  // none: a new file
        mode_t umask;
        bool throughLink;
        mode_t expected;
    };
    // The old mode wins over the umask, so 0644 stays 0644 under 077; a new file gets 0666 less
    // the umask. The set-user bit is dropped: 04750 becomes 0750.
    const Case cases[] = {
        {"private", 0600, 022, false, 0600},
        {"group may read", 0640, 022, false, 0640},
        {"everyone may read, umask 077", 0644, 077, false, 0644},
        {"executable", 0755, 022, false, 0755},
        {"set-user bit is not kept", 04750, 022, false, 0750},
        {"private, umask 0", 0600, 0, false, 0600},
        {"new file, umask 077", std::nullopt, 077, false, 0600},
        {"new file, umask 022", std::nullopt, 022, false, 0644},
        {"private target through a link", 0600, 022, true, 0600},
        {"group target through a link, umask 077", 0640, 077, true, 0640},
    };
    for (const bool unnamedFiles : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(unnamedFiles ? "unnamed: " : "named temporary: ") + c.what);
            for (const std::string& n : Names()) fs::remove_all(Path(n));
            // A link leads into another folder, where the temporary must be made.
            const std::string target = Path(c.throughLink ? "sub/real.bmp" : "real.bmp");
            if (c.throughLink) {
                fs::create_directory(Path("sub"));
                fs::create_symlink("sub/real.bmp", Path("link.bmp"));
            }
            if (c.old) {
                WriteFile(target, "old");
                ASSERT_EQ(chmod(target.c_str(), *c.old), 0);
            }
            g_modeWhileWriting = 0;
            g_modesAtNaming.clear();
            {
                Faults faults([&](FileOps& o) {
                    o.writev = WritevNotingMode;
                    o.nameUnnamed = NameNotingMode;
                    o.rename = RenameNotingMode;
                    if (!unnamedFiles) NoUnnamedFiles(o);
                });
                const mode_t saved = umask(c.umask);
                Replace(Path(c.throughLink ? "link.bmp" : "real.bmp"));
                umask(saved);
            }
            // Exactly 0600 on each write, even where the file ends up wider: until it is complete,
            // no other user may read it. A value of 0 would mean no write was seen.
            EXPECT_EQ(g_modeWhileWriting, 0600u) << std::oct << g_modeWhileWriting;
            // The unnamed file is named once and renamed; the named one only renamed.
            EXPECT_EQ(g_modesAtNaming, std::vector<mode_t>(unnamedFiles ? 2 : 1, c.expected));
            EXPECT_EQ(ModeOf(target), c.expected) << std::oct << ModeOf(target);
            EXPECT_EQ(ReadFile(target), Content());
            EXPECT_EQ(fs::is_symlink(Path("link.bmp")), c.throughLink);
            EXPECT_EQ(Names().size(), c.throughLink ? 2u : 1u);
            if (c.throughLink) {
                // Names does not look into sub, so a temporary left beside the target is looked
                // for here.
                EXPECT_EQ(std::distance(fs::directory_iterator(Path("sub")), {}), 1);
            }
        }
    }
}

TEST_F(SafeFileTest, ReplacedFileKeepsItsGroupOrTheGroupGetsNoMoreThanOthers) {
    const std::optional<gid_t> group = SecondGroup();
    if (!group) GTEST_SKIP() << "needs root or a second group";
    struct Case {
        const char* what;
        mode_t old;
        int fchownErrno;
        mode_t expected;
    };
    // A group that cannot be kept leaves the file with another one, whose members may have had
    // only the others' rights before. The group bits are cut to those: 0640 gives 0600, and 0664
    // gives 0644 as others may read. EPERM and EINVAL are refusals that are put up with.
    const Case cases[] = {
        {"group kept", 0660, 0, 0660},
        {"group refused", 0640, EPERM, 0600},
        {"group refused, others may read", 0664, EPERM, 0644},
        {"group unknown in this user namespace", 0660, EINVAL, 0600},
    };
    const std::string name = Path("page.bmp");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile(name, "old");
        ASSERT_EQ(chown(name.c_str(), uid_t(-1), *group), 0);
        ASSERT_EQ(chmod(name.c_str(), c.old), 0);
        g_fchownErrno = c.fchownErrno;
        {
            Faults faults([](FileOps& o) { o.fchown = FchownFailing; });
            Replace(name);
        }
        struct stat st;
        ASSERT_EQ(stat(name.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.expected) << std::oct << (st.st_mode & 07777);
        EXPECT_EQ(st.st_gid == *group, c.fchownErrno == 0);
        EXPECT_EQ(ReadFile(name), Content());
    }

    // Any other failure is one, and the old file stays.
    WriteFile(name, "old");
    ASSERT_EQ(chown(name.c_str(), uid_t(-1), *group), 0);
    g_fchownErrno = EIO;
    Faults faults([](FileOps& o) { o.fchown = FchownFailing; });
    ExpectError([&] { Replace(name); }, "EFCreateError", "Cannot create file " + name + ". Input/output error.");
    EXPECT_EQ(ReadFile(name), "old");
    EXPECT_EQ(Names(), std::set<std::string>{"page.bmp"});
}

TEST_F(SafeFileTest, ReplacedFileKeepsItsAccessListExactly) {
    // With an ACL the mode's group bits show the mask, not the owning group's entry: this file
    // reads 0660 although its group has no rights. Copying the mode alone would give that group
    // reading and writing.
    const std::string nobodyMayWrite =
        Acl({{ACL_USER_OBJ, 6}, {ACL_USER, 6, kNobody}, {ACL_GROUP_OBJ, 0}, {ACL_MASK, 6}, {ACL_OTHER, 0}});
    const std::string readers =
        Acl({{ACL_USER_OBJ, 6}, {ACL_USER, 4, 1234}, {ACL_GROUP_OBJ, 4}, {ACL_MASK, 4}, {ACL_OTHER, 0}});
    // What new files in the folder get: nobody may read and write them.
    const std::string folderDefault =
        Acl({{ACL_USER_OBJ, 7}, {ACL_USER, 6, kNobody}, {ACL_GROUP_OBJ, 0}, {ACL_MASK, 6}, {ACL_OTHER, 0}});
    struct Case {
        const char* what;
        mode_t oldMode;
        std::string oldAcl;  // "" for none; its mask sets the group bits
        bool folderDefault;
        bool noAcls;  // a file system without them
        mode_t expectedMode;
    };
    const Case cases[] = {
        {"a named user, the owning group nothing", 0600, nobodyMayWrite, false, false, 0660},
        {"no ACL, in a folder whose default grants nobody", 0640, "", true, false, 0640},
        {"an ACL, in a folder whose default grants nobody", 0600, readers, true, false, 0640},
        {"a file system without ACLs", 0640, "", false, true, 0640},
    };
    const std::string folder = Path("shared");
    const std::string name = folder + "/page.bmp";
    for (const bool unnamedFiles : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(unnamedFiles ? "unnamed: " : "named temporary: ") + c.what);
            fs::remove_all(folder);
            fs::create_directory(folder);
            if (c.folderDefault) {
                ASSERT_EQ(setxattr(folder.c_str(), kDefaultAcl, folderDefault.data(), folderDefault.size(), 0), 0);
            }
            // The old file has the ACL of the case, not the folder's.
            WriteFile(name, "old");
            ASSERT_EQ(chmod(name.c_str(), c.oldMode), 0);
            // WriteFile may have made the file with the folder's list on it; ENODATA only says
            // there was none to remove.
            ASSERT_TRUE(removexattr(name.c_str(), kAccessAcl) == 0 || errno == ENODATA);
            if (!c.oldAcl.empty()) {
                // Setting the list also rewrites the group bits of the mode from the mask: 0600
                // becomes 0660 or 0640, as expectedMode has it.
                ASSERT_EQ(setxattr(name.c_str(), kAccessAcl, c.oldAcl.data(), c.oldAcl.size(), 0), 0);
            }
            g_modesAtNaming.clear();
            g_aclsAtNaming.clear();
            {
                Faults faults([&](FileOps& o) {
                    o.nameUnnamed = NameNotingMode;
                    o.rename = RenameNotingMode;
                    if (!unnamedFiles) NoUnnamedFiles(o);
                    if (c.noAcls) {
                        o.lgetxattr = [](const char*, const char*, void*, size_t) -> ssize_t {
                            errno = ENOTSUP;
                            return -1;
                        };
                        o.fremovexattr = [](int, const char*) {
                            errno = ENOTSUP;
                            return -1;
                        };
                    }
                });
                Replace(name);
            }
            EXPECT_EQ(AclOf(name), c.oldAcl);
            EXPECT_EQ(ModeOf(name), c.expectedMode) << std::oct << ModeOf(name);
            // Already so whenever the file took a name.
            EXPECT_EQ(g_aclsAtNaming, std::vector<std::string>(unnamedFiles ? 2 : 1, c.oldAcl));
            EXPECT_EQ(g_modesAtNaming, std::vector<mode_t>(unnamedFiles ? 2 : 1, c.expectedMode));
            EXPECT_EQ(ReadFile(name), Content());
        }
    }

    // A group that cannot be kept: its entry gets no more than others'; the named user keeps theirs.
    const std::optional<gid_t> group = SecondGroup();
    if (!group) GTEST_SKIP() << "needs root or a second group";
    // The group's entry is to drop from 6 to 4, which is what others have. The mask stays at 6, so
    // the named user can still write.
    const std::string groupMayWrite =
        Acl({{ACL_USER_OBJ, 6}, {ACL_USER, 6, kNobody}, {ACL_GROUP_OBJ, 6}, {ACL_MASK, 6}, {ACL_OTHER, 4}});
    WriteFile(name, "old");
    ASSERT_EQ(chown(name.c_str(), uid_t(-1), *group), 0);
    ASSERT_EQ(setxattr(name.c_str(), kAccessAcl, groupMayWrite.data(), groupMayWrite.size(), 0), 0);
    g_fchownErrno = EPERM;
    {
        Faults faults([](FileOps& o) { o.fchown = FchownFailing; });
        Replace(name);
    }
    EXPECT_EQ(AclOf(name),
              Acl({{ACL_USER_OBJ, 6}, {ACL_USER, 6, kNobody}, {ACL_GROUP_OBJ, 4}, {ACL_MASK, 6}, {ACL_OTHER, 4}}));
    EXPECT_EQ(ModeOf(name), 0664u) << std::oct << ModeOf(name);
}

TEST_F(SafeFileTest, AsRootTheReplacedFileKeepsItsOwner) {
    if (geteuid() != 0) GTEST_SKIP() << "only root may give a file away";
    const std::string readers =
        Acl({{ACL_USER_OBJ, 6}, {ACL_USER, 4, 1234}, {ACL_GROUP_OBJ, 4}, {ACL_MASK, 4}, {ACL_OTHER, 0}});
    const std::string name = Path("page.bmp");
    for (const bool mayGiveAway : {true, false}) {
        SCOPED_TRACE(mayGiveAway ? "root" : "a process that may not give files away");
        WriteFile(name, "old");
        ASSERT_EQ(chown(name.c_str(), 4242, 4243), 0);
        ASSERT_EQ(setxattr(name.c_str(), kAccessAcl, readers.data(), readers.size(), 0), 0);
        {
            Faults faults([&](FileOps& o) {
                if (!mayGiveAway)
                    o.fchown = [](int fd, uid_t owner, gid_t group) {
                        // Owner and group asked together are refused, the group alone goes
                        // through. The group is therefore kept only if SafeFile also asks for it
                        // on its own.
                        if (owner == uid_t(-1)) return ::fchown(fd, owner, group);
                        errno = EPERM;
                        return -1;
                    };
            });
            Replace(name);
        }
        struct stat st;
        ASSERT_EQ(stat(name.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, mayGiveAway ? 4242u : geteuid());
        EXPECT_EQ(st.st_gid, 4243u);
        EXPECT_EQ(st.st_mode & 07777, 0640u) << std::oct << (st.st_mode & 07777);
        EXPECT_EQ(AclOf(name), readers);
        EXPECT_EQ(ReadFile(name), Content());
    }
}

TEST_F(SafeFileTest, PartialAndInterruptedWritesStillWriteEverything) {
    g_calls = 0;
    Faults faults([](FileOps& o) { o.writev = Trickle; });
    const std::string name = Path("slow.bmp");
    Replace(name);
    EXPECT_EQ(ReadFile(name), Content());
    // 180 bytes at 7 a time need at least 26 writes, each after an interruption, so a count over
    // 20 proves that Trickle did the work.
    EXPECT_GT(g_calls, 20);
}

TEST_F(SafeFileTest, ThroughSymbolicLinkReplacesTheTarget) {
    WriteFile(Path("real.bmp"), "old");
    fs::create_symlink("real.bmp", Path("link.bmp"));
    Replace(Path("link.bmp"));
    EXPECT_TRUE(fs::is_symlink(Path("link.bmp")));
    EXPECT_EQ(ReadFile(Path("real.bmp")), Content());
    EXPECT_EQ(Names(), (std::set<std::string>{"link.bmp", "real.bmp"}));
}

TEST_F(SafeFileTest, PipeIsWrittenInOrderNotReplaced) {
    const std::string name = Path("pipe");
    ASSERT_EQ(mkfifo(name.c_str(), 0600), 0);
    // Opened before the writer so that neither side waits for the other.
    const int fd = open(name.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    // The content fits in the pipe's buffer, so it is read once the writer is done: a
    // reader started earlier could see the end of a pipe that has had no writer yet.
    {
        SafeFile file(name);
        EXPECT_FALSE(file.Seekable());
        const iovec part = {const_cast<char*>(Content().data()), Content().size()};
        EXPECT_THROW(file.WriteAt(1, &part, 1), tarvelo::EInvalidOperation);  // a pipe cannot seek
        // The first writer has sent nothing, so the pipe holds only what Replace writes through a
        // second one.
        Replace(name);
    }
    // Back to waiting reads. With all writers closed the loop gets the data and then 0, so it does
    // not hang.
    fcntl(fd, F_SETFL, 0);
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
    close(fd);
    EXPECT_EQ(got, Content());
    struct stat st;
    ASSERT_EQ(lstat(name.c_str(), &st), 0);
    // The name still leads to the pipe; a rename over it would have left a plain file and the
    // reader without data.
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(SafeFileTest, LinkToAPipeIsWrittenInPlace) {
    // As /dev/stdout is when the output goes to a pipe: the link leads to no path.
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    const std::string name = Path("stdout");
    fs::create_symlink("/proc/self/fd/" + std::to_string(ends[1]), name);
    std::string got;
    std::thread reader([&] {
        char buf[4096];
        ssize_t n;
        while ((n = read(ends[0], buf, sizeof buf)) > 0) got.append(buf, size_t(n));
    });
    EXPECT_NO_THROW(Replace(name));
    // Closes the last writing end, which ends the reader's loop; joining first would wait for
    // ever. got is touched here only after the join.
    close(ends[1]);
    reader.join();
    close(ends[0]);
    EXPECT_EQ(got, Content());
}

TEST_F(SafeFileTest, LongNameStillGetsATemporary) {
    // 254 characters, where a name on Linux file systems commonly ends at 255: there is no room to
    // add a suffix to it for the temporary.
    const std::string name = Path(std::string(250, 'n') + ".bmp");
    Replace(name);
    EXPECT_EQ(ReadFile(name), Content());
    EXPECT_EQ(Names().size(), 1u);
}

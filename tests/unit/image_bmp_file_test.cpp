#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/Errors.h"
#include "image/Bmp.h"
#include "image/FileOps.h"
#include "image/PageImage.h"
#include "image/PixelSurface.h"

using namespace tarvelo::image;
namespace fs = std::filesystem;

namespace {

std::string ReadAll(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteAllText(const std::string& name, const std::string& text) {
    std::ofstream(name, std::ios::binary) << text;
}

std::string Expected(const PixelSurface& s) {
    return EncodeHeaders(s) + std::string(reinterpret_cast<const char*>(s.Data()), s.SizeBytes());
}

// A small picture that is not all white, so that a file of the wrong
// picture shows.
const PixelSurface& Picture() {
    static const std::unique_ptr<PixelSurface> s = [] {
        auto p = std::make_unique<PixelSurface>(7, 5, 24);
        const uint32_t red = 0xFF0000;
        p->SetPixels(0, 0, &red, 1);
        return p;
    }();
    return *s;
}

// Catches the error of `f` and checks its kind and text.
void ExpectError(const std::function<void()>& f, const std::string& kind, const std::string& text) {
    try {
        f();
        ADD_FAILURE() << "no error; expected " << kind;
    } catch (const tarvelo::Exception& e) {
        EXPECT_EQ(e.ClassName(), kind);
        EXPECT_EQ(e.what(), text);
    }
}

class BmpFile : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "tarvelo-image-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(dir_, ec);
    }
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }
    std::set<std::string> Names() const {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_)) names.insert(e.path().filename());
        return names;
    }

    std::string dir_;
};

// Replaces one call for the length of a test.
class Faults {
public:
    explicit Faults(const std::function<void(FileOps&)>& patch) : ops_(SystemFileOps()) {
        patch(ops_);
        scope_.emplace(&ops_);
    }

private:
    FileOps ops_;
    std::optional<ScopedFileOps> scope_;
};

// Writes half of what it is asked, then finds the disk full.
int g_calls = 0;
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
    if (g_calls++ % 2 == 0) {
        errno = EINTR;
        return -1;
    }
    int i = 0;
    while (i < n && iov[i].iov_len == 0) ++i;
    if (i == n) return 0;
    return ::write(fd, iov[i].iov_base, std::min<size_t>(iov[i].iov_len, 7));
}

// What the temporary's mode was while it was written (all bits seen) and each time
// it took a name.
mode_t g_modeWhileWriting = 0;
std::vector<mode_t> g_modesAtNaming;

ssize_t WritevNotingMode(int fd, const iovec* iov, int n) {
    struct stat st;
    if (fstat(fd, &st) == 0) g_modeWhileWriting |= st.st_mode & 07777;
    return ::writev(fd, iov, n);
}

int NameNotingMode(int fd, const char* name) {
    struct stat st;
    if (fstat(fd, &st) == 0) g_modesAtNaming.push_back(st.st_mode & 07777);
    return SystemFileOps().nameUnnamed(fd, name);
}

int RenameNotingMode(const char* from, const char* to) {
    struct stat st;
    if (stat(from, &st) == 0) g_modesAtNaming.push_back(st.st_mode & 07777);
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
    return stat(name.c_str(), &st) == 0 ? st.st_mode & 07777 : mode_t(-1);
}

// A group the file's owner may give it other than the one new files get; none when
// the process is not root and has no second group.
std::optional<gid_t> SecondGroup() {
    if (geteuid() == 0) return getegid() == 4242 ? 4243 : 4242;
    std::vector<gid_t> groups(size_t(getgroups(0, nullptr)) + 1);
    groups.resize(size_t(std::max(0, getgroups(int(groups.size()), groups.data()))));
    for (gid_t g : groups)
        if (g != getegid()) return g;
    return std::nullopt;
}

}  // namespace

TEST_F(BmpFile, WritesNewFileWithModeFromUmask) {
    for (mode_t mask : {mode_t(022), mode_t(077), mode_t(0)}) {
        const std::string name = Path("out" + std::to_string(mask) + ".bmp");
        const mode_t old = umask(mask);
        WriteBmpFile(Picture(), name);
        umask(old);
        EXPECT_EQ(ReadAll(name), Expected(Picture()));
        struct stat st;
        ASSERT_EQ(stat(name.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask) << std::oct << mask;
    }
    EXPECT_EQ(Names().size(), 3u);  // no temporaries left
}

TEST_F(BmpFile, ReplacesLongerExistingFileCompletely) {
    const std::string name = Path("page.bmp");
    WriteAllText(name, std::string(100000, 'x'));
    WriteBmpFile(Picture(), name);
    EXPECT_EQ(ReadAll(name), Expected(Picture()));
    EXPECT_EQ(Names(), std::set<std::string>{"page.bmp"});
}

TEST_F(BmpFile, RelativeNameInTheWorkingFolder) {
    const fs::path back = fs::current_path();
    fs::current_path(dir_);
    WriteBmpFile(Picture(), "here.bmp");
    fs::current_path(back);
    EXPECT_EQ(ReadAll(Path("here.bmp")), Expected(Picture()));
    EXPECT_EQ(Names(), std::set<std::string>{"here.bmp"});
}

TEST_F(BmpFile, RefusesNamesThatCannotBeCreated) {
    fs::create_directory(Path("adir"));
    WriteAllText(Path("locked.bmp"), "old");
    chmod(Path("locked.bmp").c_str(), 0444);  // root ignores this in access()
    WriteAllText(Path("plain"), "old");
    fs::create_symlink("nowhere.bmp", Path("dangling.bmp"));
    const std::set<std::string> before = Names();

    const std::string names[] = {
        Path("adir"), Path("missing/out.bmp"), Path("locked.bmp"), Path("plain/out.bmp"),
        Path("new.bmp/"), "", Path("dangling.bmp"),
    };
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        ExpectError([&] { WriteBmpFile(Picture(), name); }, "EFCreateError",
                    "Cannot create file " + name);
    }
    EXPECT_EQ(Names(), before);
    EXPECT_EQ(ReadAll(Path("locked.bmp")), "old");
    EXPECT_TRUE(fs::is_empty(Path("adir")));
}

TEST_F(BmpFile, FailureAfterTheTemporaryKeepsTheOldFile) {
    struct Case {
        const char* what;
        std::function<void(FileOps&)> patch;
        const char* kind;
        bool nameInText;
    };
    const Case cases[] = {
        {"write fails halfway", [](FileOps& o) { o.writev = HalfThenFull; }, "EWriteError", false},
        {"write makes no progress",
         [](FileOps& o) { o.writev = [](int, const iovec*, int) -> ssize_t { return 0; }; },
         "EWriteError", false},
        {"close reports a late error",
         [](FileOps& o) {
             o.close = [](int fd) {
                 ::close(fd);
                 errno = EIO;
                 return -1;
             };
         },
         "EWriteError", false},
        {"rename fails",
         [](FileOps& o) {
             o.rename = [](const char*, const char*) {
                 errno = EACCES;
                 return -1;
             };
         },
         "EFCreateError", true},
        {"fchmod fails",
         [](FileOps& o) {
             o.fchmod = [](int, mode_t) {
                 errno = EPERM;
                 return -1;
             };
         },
         "EFCreateError", true},
        {"temporary cannot be made",
         [](FileOps& o) {
             o.openUnnamed = [](const char*) {
                 errno = EACCES;
                 return -1;
             };
             o.mkstemps = [](char*, int) {
                 errno = EACCES;
                 return -1;
             };
         },
         "EFCreateError", true},
        {"unnamed temporary cannot be named",
         [](FileOps& o) {
             o.nameUnnamed = [](int, const char*) {
                 errno = EACCES;
                 return -1;
             };
         },
         "EFCreateError", true},
    };
    const std::string name = Path("page.bmp");
    std::string old(5000, '\0');
    for (size_t i = 0; i < old.size(); ++i) old[i] = char(i * 7);
    WriteAllText(name, old);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_calls = 0;
        {
            Faults faults(c.patch);
            ExpectError([&] { WriteBmpFile(Picture(), name); }, c.kind,
                        c.nameInText ? "Cannot create file " + name : "Stream write error");
        }
        EXPECT_EQ(ReadAll(name), old);
        EXPECT_EQ(Names(), std::set<std::string>{"page.bmp"});
    }
    // The real calls are back.
    WriteBmpFile(Picture(), name);
    EXPECT_EQ(ReadAll(name), Expected(Picture()));
}

TEST_F(BmpFile, TemporaryHasNoNameUntilItIsComplete) {
    // A writer killed before Commit then leaves nothing in the folder; where the file
    // system has no unnamed files, a named temporary serves.
    for (const bool unnamedFiles : {true, false}) {
        SCOPED_TRACE(unnamedFiles ? "unnamed" : "named temporary");
        Faults faults([&](FileOps& o) {
            if (!unnamedFiles)
                o.openUnnamed = [](const char*) {
                    errno = EOPNOTSUPP;
                    return -1;
                };
        });
        const std::string name = Path("page.bmp");
        {
            BmpFileWriter writer(name);
            writer.WriteRows(Picture(), 0, Picture().Height());
            EXPECT_EQ(Names().size(), unnamedFiles ? 0u : 1u);
            writer.Commit(Picture());
        }
        EXPECT_EQ(ReadAll(name), Expected(Picture()));
        EXPECT_EQ(Names(), std::set<std::string>{"page.bmp"});
        fs::remove(name);
    }
}

TEST_F(BmpFile, ReplacedFileKeepsItsModeAndTheTemporaryIsPrivate) {
    struct Case {
        const char* what;
        std::optional<mode_t> old;  // none: a new file
        mode_t umask;
        bool throughLink;
        mode_t expected;
    };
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
                WriteAllText(target, "old");
                ASSERT_EQ(chmod(target.c_str(), *c.old), 0);
            }
            g_modeWhileWriting = 0;
            g_modesAtNaming.clear();
            {
                Faults faults([&](FileOps& o) {
                    o.writev = WritevNotingMode;
                    o.nameUnnamed = NameNotingMode;
                    o.rename = RenameNotingMode;
                    if (!unnamedFiles)
                        o.openUnnamed = [](const char*) {
                            errno = EOPNOTSUPP;
                            return -1;
                        };
                });
                const mode_t saved = umask(c.umask);
                WriteBmpFile(Picture(), Path(c.throughLink ? "link.bmp" : "real.bmp"));
                umask(saved);
            }
            EXPECT_EQ(g_modeWhileWriting, 0600u) << std::oct << g_modeWhileWriting;
            // The unnamed file is named once and renamed; the named one only renamed.
            EXPECT_EQ(g_modesAtNaming, std::vector<mode_t>(unnamedFiles ? 2 : 1, c.expected));
            EXPECT_EQ(ModeOf(target), c.expected) << std::oct << ModeOf(target);
            EXPECT_EQ(ReadAll(target), Expected(Picture()));
            EXPECT_EQ(fs::is_symlink(Path("link.bmp")), c.throughLink);
            EXPECT_EQ(Names().size(), c.throughLink ? 2u : 1u);
            if (c.throughLink) {
                EXPECT_EQ(std::distance(fs::directory_iterator(Path("sub")), {}), 1);
            }
        }
    }
}

TEST_F(BmpFile, ReplacedFileKeepsItsGroupOrTheGroupGetsNoMoreThanOthers) {
    const std::optional<gid_t> group = SecondGroup();
    if (!group) GTEST_SKIP() << "needs root or a second group";
    struct Case {
        const char* what;
        mode_t old;
        int fchownErrno;
        mode_t expected;
    };
    const Case cases[] = {
        {"group kept", 0660, 0, 0660},
        {"group refused", 0640, EPERM, 0600},
        {"group refused, others may read", 0664, EPERM, 0644},
        {"group unknown in this user namespace", 0660, EINVAL, 0600},
    };
    const std::string name = Path("page.bmp");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteAllText(name, "old");
        ASSERT_EQ(chown(name.c_str(), uid_t(-1), *group), 0);
        ASSERT_EQ(chmod(name.c_str(), c.old), 0);
        g_fchownErrno = c.fchownErrno;
        {
            Faults faults([](FileOps& o) { o.fchown = FchownFailing; });
            WriteBmpFile(Picture(), name);
        }
        struct stat st;
        ASSERT_EQ(stat(name.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.expected) << std::oct << (st.st_mode & 07777);
        EXPECT_EQ(st.st_gid == *group, c.fchownErrno == 0);
        EXPECT_EQ(ReadAll(name), Expected(Picture()));
    }

    // Any other failure is one, and the old file stays.
    WriteAllText(name, "old");
    ASSERT_EQ(chown(name.c_str(), uid_t(-1), *group), 0);
    g_fchownErrno = EIO;
    Faults faults([](FileOps& o) { o.fchown = FchownFailing; });
    ExpectError([&] { WriteBmpFile(Picture(), name); }, "EFCreateError", "Cannot create file " + name);
    EXPECT_EQ(ReadAll(name), "old");
    EXPECT_EQ(Names(), std::set<std::string>{"page.bmp"});
}

TEST_F(BmpFile, PartialAndInterruptedWritesStillWriteEverything) {
    g_calls = 0;
    Faults faults([](FileOps& o) { o.writev = Trickle; });
    const std::string name = Path("slow.bmp");
    WriteBmpFile(Picture(), name);
    EXPECT_EQ(ReadAll(name), Expected(Picture()));
    EXPECT_GT(g_calls, 20);
}

TEST_F(BmpFile, ThroughSymbolicLinkReplacesTheTarget) {
    WriteAllText(Path("real.bmp"), "old");
    fs::create_symlink("real.bmp", Path("link.bmp"));
    WriteBmpFile(Picture(), Path("link.bmp"));
    EXPECT_TRUE(fs::is_symlink(Path("link.bmp")));
    EXPECT_EQ(ReadAll(Path("real.bmp")), Expected(Picture()));
    EXPECT_EQ(Names(), (std::set<std::string>{"link.bmp", "real.bmp"}));
}

TEST_F(BmpFile, PipeIsWrittenNotReplaced) {
    const std::string name = Path("pipe");
    ASSERT_EQ(mkfifo(name.c_str(), 0600), 0);
    // Opened before the writer so that neither side waits for the other.
    const int fd = open(name.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    // The picture fits in the pipe's buffer, so it is read once the writer is done: a
    // reader started earlier could see the end of a pipe that has had no writer yet.
    EXPECT_NO_THROW(WriteBmpFile(Picture(), name));
    fcntl(fd, F_SETFL, 0);
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
    close(fd);
    EXPECT_EQ(got, Expected(Picture()));
    struct stat st;
    ASSERT_EQ(lstat(name.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(BmpFile, LinkToAPipeIsWrittenInPlace) {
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
    EXPECT_NO_THROW(WriteBmpFile(Picture(), name));
    close(ends[1]);
    reader.join();
    close(ends[0]);
    EXPECT_EQ(got, Expected(Picture()));
}

TEST_F(BmpFile, LongNameStillGetsATemporary) {
    const std::string name = Path(std::string(250, 'n') + ".bmp");
    WriteBmpFile(Picture(), name);
    EXPECT_EQ(ReadAll(name), Expected(Picture()));
    EXPECT_EQ(Names().size(), 1u);
}

TEST_F(BmpFile, PageImageWithoutPictureWritesNothing) {
    PageImage image;
    const std::string fresh = Path("fresh.bmp");
    const std::string existing = Path("existing.bmp");
    WriteAllText(existing, "old");
    for (const std::string& name : {fresh, existing})
        ExpectError([&] { image.SaveToFile(name); }, "EInvalidOperation", "The picture is empty");
    EXPECT_EQ(Names(), std::set<std::string>{"existing.bmp"});
    EXPECT_EQ(ReadAll(existing), "old");

    image.SetWidth(0);  // no surface can be had at width 0
    EXPECT_EQ(image.Canvas(24), nullptr);
    EXPECT_THROW(image.SaveToFile(fresh), tarvelo::EInvalidOperation);
    EXPECT_FALSE(fs::exists(fresh));
}

TEST_F(BmpFile, PageImageSavesItsCanvas) {
    PageImage image;
    image.SetWidth(3);
    image.SetHeight(2);
    PixelSurface* canvas = image.Canvas(24);
    ASSERT_NE(canvas, nullptr);
    const uint32_t blue = 0x0000FF;
    canvas->SetPixels(1, 2, &blue, 1);
    image.SaveToFile(Path("page.bmp"));
    EXPECT_EQ(ReadAll(Path("page.bmp")), Expected(*canvas));
}

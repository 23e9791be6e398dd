// What a careless user types, through the built program: each case has the outcome
// it must have (a picture; the usage text; or a clear message and exit code 2), and
// none may crash, hang, leave a process or a folder behind, or change a file it
// did not write: the run's home and runtime folder lie in its own folder, so a
// file that the browser leaves there shows too.
#include <gtest/gtest.h>

#include <QByteArray>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/BmpReader.h"
#include "support/HttpServer.h"
#include "support/Leftovers.h"
#include "support/Process.h"
#include "support/Scratch.h"
#include "support/TlsServer.h"

using namespace tarvelo::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// TARVELO_FIXTURES must be a string literal given by the build, since it is joined to
// "/robustness" by plain literal concatenation.
const std::string kFixtures = TARVELO_FIXTURES "/robustness";
// The number of worker threads, and so of program runs alive at the same time. Raising it slows
// each run, and every run has a fixed time limit in RunCase.
constexpr int kConcurrentRuns = 6;

// A file's content as a snapshot keeps it: short ones as they are, pictures by size and hash.
std::string Fingerprint(const std::string& content) {
    // The quotes keep a file's text apart from the markers in Snapshot: a file that contains
    // <folder> is recorded as '<folder>', a real folder as <folder>. Short content stays readable
    // when gtest prints two maps that differ, such as 'keep me'.
    if (content.size() <= 64) return "'" + content + "'";
    // std::hash need only agree within one process. That is enough here, as both snapshots of a
    // case are taken by the same test program and neither is stored.
    return std::to_string(content.size()) + " bytes, hash " + std::to_string(std::hash<std::string>{}(content));
}

// Every file and folder under dir (its TMPDIR left out).
std::map<std::string, std::string> Snapshot(const std::string& dir) {
    // Sorted by relative path, so two snapshots compare equal whatever order the file system lists
    // its entries in.
    std::map<std::string, std::string> files;
    // The error_code overloads report a failure here instead of throwing. Snapshot runs on the
    // worker threads of the test, where an exception that escapes would end the whole program.
    std::error_code ignored;
    for (auto it = fs::recursive_directory_iterator(dir, ignored); it != fs::recursive_directory_iterator();
         it.increment(ignored)) {
        // Links are named as they are, not resolved: one may loop.
        const std::string name = it->path().lexically_relative(dir).string();
        // The name is relative to dir, so only the top-level "t" matches; a "sub/t" would be
        // recorded. Recursion is switched off before the loop's increment, which would otherwise
        // descend into it, and the continue leaves the folder itself out of the map too.
        if (name == "t") {
            it.disable_recursion_pending();
            continue;
        }
        // A FIFO is not read: that would wait for a writer.
        files[name] = it->is_directory(ignored) ? std::string("<folder>")
                      : it->is_fifo(ignored)    ? std::string("<fifo>")
                                                : Fingerprint(ReadFile(it->path().string()));
    }
    return files;
}

// Check turns each value into its demands: Picture is exit code 0 and one new BMP file, Usage is
// exit code 0 and the usage text on standard output, Refused is exit code 2 and a message on
// standard error.
enum class Want { Picture, Usage, Refused };

// One row of the table in the test. The rows are filled by position, so the order of the fields is
// part of their meaning: a new field belongs at the end, with a default, or the existing rows
// shift. Example: Want::Picture, "", {}, {}, false, 300, 200, kImageRed sets no message, setup or
// cleanup, no red block, then the size and the colour.
struct Case {
    std::string name;
    std::vector<std::string> args;  // "{dir}" stands for the case's own folder
    Want want;
    std::string said = {};  // Refused: a part of the message
    // Prepares the case's folder; returns why the case cannot run here, or "".
    std::function<std::string(const std::string& dir)> setup = {};
    // Undoes what would keep the scratch folder from being deleted, such as a mount or an
    // immutable file. It runs only if setup let the case run, and only after the second snapshot.
    std::function<void(const std::string& dir)> cleanup = {};
    bool redBlock = false;  // Picture: page.html's red block at the top left
    // Picture: its size and its corners' colour, where they matter.
    int width = 0, height = 0;
    // Empty means the colour is not checked. A plain Rgb could not say that, as each of its values
    // is a colour a picture may have.
    std::optional<Rgb> corners = {};
    std::string notice = {};  // Picture: what the run says about it, else nothing
    // RunCase expands "{dir}" in the values, not in the names.
    std::vector<std::pair<std::string, std::string>> env = {};  // added to the run's
};

// What a worker thread hands to the main thread, which reads it after the join. When skipped is
// not empty, the program was not run and only dir is set besides.
struct Outcome {
    std::string skipped;
    RunResult result;
    std::string leftovers;
    // Taken after setup and before cleanup, so neither the files that setup makes nor their
    // removal counts as a change by the program.
    std::map<std::string, std::string> before, after;
    std::string dir;
};

std::string Expand(std::string text, const std::string& dir) {
    for (size_t at; (at = text.find("{dir}")) != std::string::npos;) text.replace(at, 5, dir);
    return text;
}

// Runs on a worker thread and judges nothing itself: it collects all that Check needs later. The
// order is fixed: folders, setup, first snapshot, the run, the search for leftovers, second
// snapshot, cleanup.
Outcome RunCase(const Case& c, const std::string& dir) {
    Outcome outcome;
    outcome.dir = dir;
    // Also makes dir itself, which the later calls rely on.
    fs::create_directories(dir + "/t");
    fs::create_directories(dir + "/home");
    fs::create_directory(dir + "/run");
    // The XDG rules want the runtime folder open to its owner alone, so the mode is set outright
    // rather than left to the umask.
    fs::permissions(dir + "/run", fs::perms::owner_all);
    // Comes before the first snapshot, so that a file like kept.bmp is in it and a change to that
    // file shows. A reason returned here ends the case at once, without the run and without
    // cleanup.
    if (c.setup) outcome.skipped = c.setup(dir);
    if (!outcome.skipped.empty()) return outcome;
    outcome.before = Snapshot(dir);
    std::vector<std::string> args;
    for (const std::string& arg : c.args) args.push_back(Expand(arg, dir));
    RunOptions options;
    options.cwd = dir;
    options.tmpDir = dir + "/t";
    // A run that hangs, say on a redirect loop or a FIFO, ends up as timedOut, which Check reports
    // as a failure, and the worker can go on to the next case.
    options.limit = 30s;
    const std::string home = dir + "/home";
    options.env = {{"HOME", home},
                   {"XDG_CONFIG_HOME", home + "/.config"},
                   {"XDG_CACHE_HOME", home + "/.cache"},
                   {"XDG_DATA_HOME", home + "/.local/share"},
                   {"XDG_STATE_HOME", home + "/.local/state"},
                   {"XDG_RUNTIME_DIR", dir + "/run"}};
    for (const auto& [name, value] : c.env) options.env.emplace_back(name, Expand(value, dir));
    outcome.result = RunTarvelo(args, options);
    // The result is true when nothing is left. Only the message of a failed one is kept, as text,
    // for Check to report under the case's name.
    if (auto left = NothingLeftBehind(dir + "/t"); !left) outcome.leftovers = left.message();
    // Must come before cleanup: once full/ is unmounted, its old.bmp would be gone from the
    // snapshot and the case would look as if the program had deleted it.
    outcome.after = Snapshot(dir);
    if (c.cleanup) c.cleanup(dir);
    return outcome;
}

// The ASSERT macros return from this function only, so a fatal failure ends the checks of one case
// and the test goes on to the next.
void Check(const Case& c, const Outcome& o) {
    const RunResult& r = o.result;
    // Time-out and signal come first, because the exit code says nothing about a run that was
    // ended from outside.
    ASSERT_FALSE(r.timedOut) << r.Describe();
    ASSERT_EQ(r.signal, 0) << "ended by a signal\n" << r.Describe();
    EXPECT_EQ(o.leftovers, "") << "left behind";
    // Starts as the state before the run. Only a picture adds an entry below, so for Usage and
    // Refused the folder must be exactly as it was: a refused kept.bmp must still read 'keep me'.
    std::map<std::string, std::string> expected = o.before;
    switch (c.want) {
        case Want::Picture: {
            ASSERT_EQ(r.exitCode, 0) << r.Describe();
            // Without a notice, standard error must be completely empty, so a stray line from the
            // browser fails the case too.
            if (c.notice.empty())
                EXPECT_EQ(r.err, "");
            else
                EXPECT_TRUE(Contains(r.err, c.notice)) << "expected: " << c.notice << "\n" << r.Describe();
            // The first parameter is the output file. The run's working folder is o.dir, so a
            // relative name such as picture is looked for there, while one that starts with a
            // slash is taken as it is.
            const std::string file = Expand(c.args[0], o.dir);
            const std::string path = file[0] == '/' ? file : o.dir + "/" + file;
            BmpPicture picture;
            // Fatal, since the pixel checks below need a loaded picture.
            ASSERT_TRUE(LoadBmp(path, picture));
            // The points sit on the block's edges: (99, 49) must still be red and (100, 0) already
            // white, so the block is exactly 100 pixels wide in its top row and at least 50 high.
            // A picture that is scaled or shifted sideways fails.
            if (c.redBlock) {
                EXPECT_EQ(picture.At(0, 0), kRed);
                EXPECT_EQ(picture.At(99, 49), kRed);
                EXPECT_EQ(picture.At(100, 0), kWhite);
            }
            // A width of 0 leaves both sizes unchecked, so a row must give width and height
            // together.
            if (c.width) {
                EXPECT_EQ(picture.Width(), c.width);
                EXPECT_EQ(picture.Height(), c.height);
            }
            // Looks at the first and the last pixel, (0, 0) and (299, 199) for a 300 x 200 image.
            // With the size checks above, this shows that the image fills the picture, with no
            // margin around it.
            if (c.corners) {
                for (const auto& [x, y] : {std::pair{0, 0}, {picture.Width() - 1, picture.Height() - 1}}) {
                    EXPECT_EQ(picture.At(x, y), *c.corners) << x << ", " << y;
                }
            }
            // The picture is the one new file.
            const std::string name = fs::relative(path, o.dir).string();
            // Fatal, because at() on the next line throws for a name that is not in the map.
            ASSERT_TRUE(o.after.count(name)) << name;
            // Takes over the picture's fingerprint as found, since its content has been checked
            // above. Every other entry must still match the state before the run.
            expected[name] = o.after.at(name);
            break;
        }
        case Want::Usage:
            EXPECT_EQ(r.exitCode, 0) << r.Describe();
            EXPECT_TRUE(Contains(r.out, "[Usage] Tarvelo <FileName> <URL> <delay time>")) << r.Describe();
            break;
        case Want::Refused:
            EXPECT_EQ(r.exitCode, 2) << r.Describe();
            EXPECT_TRUE(Contains(r.err, c.said)) << "expected: " << c.said << "\n" << r.Describe();
            break;
    }
    // Nothing else written, changed or left, no temporary file among it.
    EXPECT_EQ(o.after, expected);
}

// Has the form of a setup: the empty string it returns means that the case can run.
std::string MakeFolder(const std::string& path) {
    fs::create_directories(path);
    return "";
}

// One server and one scratch folder serve all the cases. Both are used by several threads at once
// and are destroyed only after the test body, which joins those threads.
class BadInputTest : public ::testing::Test {
protected:
    ScratchDir scratch_;
    HttpServer server_;
};

// Works in three steps: the routes and setups are made first, then the table is run by several
// threads, then the outcomes are checked one after the other. The routes must be in place before
// the first thread starts, as a run may ask for them at once.
TEST_F(BadInputTest, EachCaseHasItsOutcome) {
    const std::string page = server_.Url("/robustness/page.html");
    const std::string pageBody = ReadFile(kFixtures + "/page.html");
    server_.Route("/report.pdf", Download("report.pdf"));
    server_.Route("/loop", Redirect("/loop"));
    HttpResponse served;
    served.body = pageBody;
    // As the browser asks for them: percent-encoded UTF-8, and %20 for a space.
    server_.Route("/robustness/%C3%BCn%C3%AFc%C3%B6d%C3%A9.html", served);
    server_.Route("/robustness/my%20page.html", served);
    const std::string port = std::to_string(server_.Port());
    // 102400 characters. After a "#" they are a fragment, which a browser does not send to the
    // server, so that page loads; as a host name they are far too long and the address is refused.
    const std::string hundredKB(100 * 1024, 'a');
    HttpResponse noContent;
    noContent.status = 204;
    server_.Route("/no-content", noContent);
    noContent.status = 205;
    server_.Route("/reset-content", noContent);
    HttpResponse pdf;
    pdf.contentType = "application/pdf";
    pdf.body = ReadFile(kFixtures + "/document.pdf");
    server_.Route("/document.pdf", pdf);
    // Holds the whole image in the address itself, so that case needs neither the server nor a
    // file.
    const std::string smallImageData =
        "data:image/png;base64," +
        QByteArray::fromStdString(ReadFile(kFixtures + "/image-300x200.png")).toBase64().toStdString();
    // A font configuration that finds none, and keeps no cache.
    auto noFonts = [](const std::string& dir) {
        // The configuration names no font folder, so fontconfig has nothing to find. No cache
        // folder can be made under /proc, so no new files appear there or in the case's folder.
        WriteFile(dir + "/no-fonts.conf",
                  "<?xml version='1.0'?><fontconfig><cachedir>/proc/none</cachedir></fontconfig>\n");
        return "";
    };
    // The two images, each one colour all over.
    constexpr Rgb kImageBlue{51, 102, 204};
    constexpr Rgb kImageRed{200, 50, 50};
    HttpResponse resetEarly;
    // The body is longer than 200000 bytes and stallAfter is 20000, so the cut falls inside the
    // document: the navigation has its answer by then, and it is the document that fails.
    resetEarly.body = "<!doctype html><body><p>" + std::string(200000, 'x') + "</p></body>";
    resetEarly.stallAfter = 20000;
    resetEarly.cut = HttpResponse::Cut::reset;
    server_.Route("/reset", resetEarly);
    // The query makes the address longer than the 197 characters a message quotes, so the expected
    // text ends in the middle of the q's, followed by "...".
    const std::string longDownload = server_.Url("/report.pdf") + "?" + std::string(300, 'q');
    const std::string longReset = server_.Url("/reset") + "?" + std::string(300, 'q');
    const auto umlauts = [](size_t count) {
        std::string text;
        for (size_t i = 0; i < count; ++i) text += "ü";
        return text;
    };
    // Serves the same page as the plain server, so the trusted case can look for the same red
    // block. It must outlive the runs, as its address is in the table.
    const TlsServer tls(pageBody);

    auto readOnlyFile = [](const std::string& dir) {
        WriteFile(dir + "/kept.bmp", "keep me");
        return chmod((dir + "/kept.bmp").c_str(), 0444) == 0 ? "" : "cannot chmod";
    };
    // A small tmpfs at dir/name; "" when mounted, else why it cannot be.
    auto mountTmpfs = [](const std::string& path, unsigned long flags) -> std::string {
        // The mount needs privileges that an ordinary user lacks. Its failure is therefore a
        // reason to skip the case, with the system's own words, and not a failure of the test.
        fs::create_directories(path);
        if (::mount("none", path.c_str(), "tmpfs", flags, "size=64k") != 0)
            return std::string("cannot mount a tmpfs here: ") + strerror(errno);
        return "";
    };
    // Its 64 KB hold the old file but not a picture of 1.9 MB.
    auto fullDisk = [mountTmpfs](const std::string& dir) {
        // The old picture is written only once the mount is there; otherwise it would land on the
        // ordinary disk, which is not full.
        const std::string skipped = mountTmpfs(dir + "/full", 0);
        if (skipped.empty()) WriteFile(dir + "/full/old.bmp", "the old picture");
        return skipped;
    };
    auto readOnlyDisk = [mountTmpfs](const std::string& dir) { return mountTmpfs(dir + "/ro", MS_RDONLY); };
    auto unmount = [](const std::string& dir) {
        // Serves both disk cases: the name that a case did not mount just fails, and the result is
        // ignored. MNT_DETACH takes the mount out of the folder tree even if something still uses
        // it, so the scratch folder can be deleted.
        for (const char* name : {"/full", "/ro"}) ::umount2((dir + name).c_str(), MNT_DETACH);
    };
    // sysfs makes no files, for root either.
    auto noFilesInSys = [](const std::string&) -> std::string {
        struct statfs info;
        // The type is checked because /sys may be missing or be something else, as in some
        // containers. The refusal would then have another reason, so the case is skipped.
        return ::statfs("/sys/kernel", &info) == 0 && info.f_type == SYSFS_MAGIC ? "" : "no sysfs at /sys";
    };
    // An immutable file: not even root may change or replace it.
    auto setImmutable = [](const std::string& name, bool on) {
        // Opened for reading only: the flags can be changed through such a descriptor, and a file
        // that is already immutable could not be opened for writing to take the flag off again.
        const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        int flags = 0;
        bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        // Changes one bit of the flags just read, so the others that the file system has set on
        // the file stay as they are.
        flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
        // If the flags could not be read, done is false and nothing is written back.
        done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        ::close(fd);
        return done;
    };
    auto immutableFile = [setImmutable](const std::string& dir) -> std::string {
        // The content has to be there before the flag is set, as no write is possible afterwards.
        WriteFile(dir + "/fixed.bmp", "keep me");
        if (setImmutable(dir + "/fixed.bmp", true)) return "";
        return std::string("cannot make a file immutable: ") + strerror(errno);
    };
    // An immutable file cannot be deleted, so without this the scratch folder would stay behind.
    auto mutableAgain = [setImmutable](const std::string& dir) { setImmutable(dir + "/fixed.bmp", false); };
    // The certificate database the user's own browser keeps.
    auto trustingUser = [](const std::string& dir) {
        // Lies under the HOME that RunCase gives the run, where Chromium-based browsers on Linux
        // look for the user's NSS database.
        const std::string db = dir + "/home/.local/share/pki/nssdb";
        fs::create_directories(db);
        // Copies, so the browser cannot change the fixtures. As the copies are made before the
        // first snapshot, a change the run makes to them fails the case.
        for (const char* name : {"cert9.db", "key4.db", "pkcs11.txt"})
            fs::copy_file(std::string(TARVELO_FIXTURES "/tls/nssdb/") + name, db + "/" + name);
        return "";
    };
    auto unicodeFile = [pageBody](const std::string& dir) {
        WriteFile(dir + "/ünï cödé.html", pageBody);
        return "";
    };

    // The parameters are in the program's order: file, address, delay. "{dir}" is expanded in them
    // but not in the expected message, so a message that quotes the case's folder is matched only
    // by a part without it, as in "/fifo: the file is a FIFO, not a page".
    const std::vector<Case> cases = {
        // The address.
        {"empty address (dropped: two parameters)", {"out.bmp", "", "0"}, Want::Usage},
        {"blank address", {"out.bmp", " ", "0"}, Want::Refused, "Cannot load  : "},
        {"address without scheme", {"out.bmp", "127.0.0.1:" + port + "/robustness/page.html", "0"},
         Want::Refused, "Cannot load 127.0.0.1:" + port + "/robustness/page.html: Cannot navigate to invalid URL: an address needs its scheme, as http://example.org/"},
        {"a word", {"out.bmp", "www", "0"}, Want::Refused, "Cannot load www: Cannot navigate to invalid URL: an address needs its scheme, as http://example.org/"},
        {"a port the browser refuses", {"out.bmp", "http://127.0.0.1:9/", "0"}, Want::Refused,
         "Cannot load http://127.0.0.1:9/: net::ERR_UNSAFE_PORT (the browser refuses port 9 as unsafe)"},
        {"host name as scheme", {"out.bmp", "localhost:" + port + "/robustness/page.html", "0"},
         Want::Refused, "Cannot load localhost:" + port + "/robustness/page.html: "},
        {"unknown scheme", {"out.bmp", "foo://x", "0"}, Want::Refused,
         "Cannot load foo://x: foo: addresses cannot be loaded"},
        {"ftp: address", {"out.bmp", "ftp://127.0.0.1/x", "0"}, Want::Refused,
         "Cannot load ftp://127.0.0.1/x: ftp: addresses cannot be loaded"},
        {"javascript: address", {"out.bmp", "javascript:alert(1)", "0"}, Want::Refused,
         "Cannot load javascript:alert(1): javascript: addresses run scripts, which are off"},
        {"an answer of 204", {"out.bmp", server_.Url("/no-content"), "0"}, Want::Refused,
         "Cannot load " + server_.Url("/no-content") + ": the server sent no page (HTTP 204)"},
        {"an answer of 205", {"out.bmp", server_.Url("/reset-content"), "0"}, Want::Refused,
         "Cannot load " + server_.Url("/reset-content") + ": the server sent no page (HTTP 205)"},
        // Documents that are no web page.
        {"an image larger than the window", {"out.bmp", server_.Url("/robustness/image-1200x900.png"), "0"},
         Want::Picture, "", {}, {}, false, 1200, 900, kImageBlue},
        {"a small image from a file", {"out.bmp", "file://" + kFixtures + "/image-300x200.png", "0"},
         Want::Picture, "", {}, {}, false, 300, 200, kImageRed},
        {"an image as a data: address", {"out.bmp", smallImageData, "0"}, Want::Picture, "", {}, {}, false, 300,
         200, kImageRed},
        {"a PDF document", {"out.bmp", server_.Url("/document.pdf"), "0"}, Want::Refused,
         "Cannot load " + server_.Url("/document.pdf") +
             ": the address is a PDF document, which Tarvelo cannot draw"},
        {"a page where no font is usable", {"out.bmp", page, "0"}, Want::Picture, "", noFonts, {}, true, 0, 0, {},
         "No font is usable here: the page's text is left out of its picture",
         {{"FONTCONFIG_FILE", "{dir}/no-fonts.conf"}}},
        {"data: address", {"out.bmp", "data:text/html,<p>hi</p>", "0"}, Want::Picture},
        {"about:blank", {"out.bmp", "about:blank", "0"}, Want::Picture},
        {"upper-case scheme", {"out.bmp", "HTTP://127.0.0.1:" + port + "/robustness/page.html", "0"},
         Want::Picture, "", {}, {}, true},
        {"spaces around the address", {"out.bmp", " " + page + " ", "0"}, Want::Picture, "", {}, {}, true},
        {"a space in the path", {"out.bmp", server_.Url("/robustness/my page.html"), "0"}, Want::Picture, "",
         {}, {}, true},
        {"file: of a missing file", {"out.bmp", "file://{dir}/missing.html", "0"}, Want::Refused,
         "Cannot load file://"},
        {"file: of a folder", {"out.bmp", "file://{dir}/listing/", "0"}, Want::Refused,
         "/listing/: the address is a folder, not a page",
         [](const std::string& dir) { return MakeFolder(dir + "/listing/inside"); }},
        // No document, and one that would leave the load waiting for a writer: refused at once.
        {"file: of a device", {"out.bmp", "file:///dev/zero", "0"}, Want::Refused,
         "Cannot load file:///dev/zero: the address is a device, not a page"},
        {"file: of a FIFO no one writes", {"out.bmp", "file://{dir}/fifo", "0"}, Want::Refused,
         "/fifo: the file is a FIFO, not a page",
         [](const std::string& dir) { return mkfifo((dir + "/fifo").c_str(), 0600) == 0 ? "" : "no FIFO here"; }},
        {"file: with Unicode and a space", {"out.bmp", "file://{dir}/ünï cödé.html", "0"}, Want::Picture, "",
         unicodeFile, {}, true},
        {"address of a download", {"out.bmp", server_.Url("/report.pdf"), "0"}, Want::Refused,
         "Cannot load " + server_.Url("/report.pdf") + ": the address is a download, not a page"},
        {"100 KB address", {"out.bmp", page + "#" + hundredKB, "0"}, Want::Picture, "", {}, {}, true},
        {"100 KB host name", {"out.bmp", "http://" + hundredKB + ".invalid/", "0"}, Want::Refused,
         "Cannot load http://" + std::string(190, 'a') + "...: "},
        {"Unicode host", {"out.bmp", "http://ünïcödé.invalid/", "0"}, Want::Refused,
         "Cannot load http://ünïcödé.invalid/: net::ERR_NAME_NOT_RESOLVED (the host name is not known here)"},
        {"Unicode path", {"out.bmp", server_.Url("/robustness/ünïcödé.html"), "0"}, Want::Picture, "", {}, {},
         true},
        {"address that redirects to itself", {"out.bmp", server_.Url("/loop"), "0"}, Want::Refused,
         "Cannot load " + server_.Url("/loop") + ": "},
        {"port out of range", {"out.bmp", "http://127.0.0.1:99999/", "0"}, Want::Refused,
         "Cannot load http://127.0.0.1:99999/: "},
        {"scheme alone", {"out.bmp", "http://", "0"}, Want::Refused, "Cannot load http://: "},
        // The browser makes a certificate database at the first secure page, and
        // reads the one the user has.
        {"secure page whose certificate nobody trusts", {"out.bmp", tls.Url("/"), "0"}, Want::Refused,
         "Cannot load " + tls.Url("/") + ": net::ERR_CERT_"},
        {"secure page whose certificate the user trusts", {"out.bmp", tls.Url("/"), "0"}, Want::Picture, "",
         trustingUser, {}, true},

        // The output file. The message is the whole line: the fixed text, then the
        // system's reason.
        {"empty file name (dropped: two parameters)", {"", page, "0"}, Want::Usage},
        {"file name of a folder", {"folder.bmp", page, "0"}, Want::Refused,
         "Cannot create file folder.bmp. Is a directory.\n",
         [](const std::string& dir) { return MakeFolder(dir + "/folder.bmp"); }},
        {"file in a missing folder", {"nowhere/out.bmp", page, "0"}, Want::Refused,
         "Cannot create file nowhere/out.bmp. No such file or directory.\n"},
        {"file under a file", {"kept.txt/out.bmp", page, "0"}, Want::Refused,
         "Cannot create file kept.txt/out.bmp. Not a directory.\n",
         [](const std::string& dir) {
             // An ordinary file in the place of a folder makes the system answer "Not a directory"
             // instead of "No such file or directory".
             WriteFile(dir + "/kept.txt", "a file");
             return "";
         }},
        {"read-only file", {"kept.bmp", page, "0"}, Want::Refused,
         "Cannot create file kept.bmp. Permission denied.\n", readOnlyFile},
        {"folder where nobody may make files", {"/sys/kernel/out.bmp", page, "0"}, Want::Refused,
         "Cannot create file /sys/kernel/out.bmp. Permission denied.\n", noFilesInSys},
        {"file on a read-only file system", {"ro/out.bmp", page, "0"}, Want::Refused,
         "Cannot create file ro/out.bmp. Read-only file system.\n", readOnlyDisk, unmount},
        {"file that may not be changed (immutable)", {"fixed.bmp", page, "0"}, Want::Refused,
         "Cannot create file fixed.bmp. Operation not permitted.\n", immutableFile, mutableAgain},
        {"link that leads to itself", {"loop.bmp", page, "0"}, Want::Refused,
         "Cannot create file loop.bmp. Too many levels of symbolic links.\n",
         [](const std::string& dir) {
             // A relative target is resolved from the link's own folder, so this link names itself
             // and following it never ends.
             fs::create_symlink("loop.bmp", dir + "/loop.bmp");
             return "";
         }},
        {"link that leads nowhere", {"dangling.bmp", page, "0"}, Want::Refused,
         "Cannot create file dangling.bmp. The symbolic link leads to gone/old.bmp, which does not exist.\n",
         [](const std::string& dir) {
             // The folder gone is never made. The message must quote the target just as the link
             // stores it, not as a full path.
             fs::create_symlink("gone/old.bmp", dir + "/dangling.bmp");
             return "";
         }},
        {"file on a full disk", {"full/old.bmp", page, "0"}, Want::Refused,
         "Stream write error. No space left on device.\n", fullDisk, unmount},
        {"a device that is always full", {"/dev/full", page, "0"}, Want::Refused,
         "Stream write error. No space left on device.\n"},
        {"file name with spaces", {"my picture of it.bmp", page, "0"}, Want::Picture, "", {}, {}, true},
        {"Unicode file name", {"картинка ünï.bmp", page, "0"}, Want::Picture, "", {}, {}, true},
        {"file name without .bmp", {"picture", page, "0"}, Want::Picture, "", {}, {}, true},
        {"absolute file name", {"{dir}/sub/out.bmp", page, "0"}, Want::Picture, "",
         [](const std::string& dir) { return MakeFolder(dir + "/sub"); }},
        {"file name too long", {std::string(300, 'n') + ".bmp", page, "0"}, Want::Refused,
         "Cannot create file " + std::string(300, 'n') + ".bmp. File name too long.\n"},

        // The delay: the integer forms that mean 0, then what is refused.
        {"delay +0", {"out.bmp", page, "+0"}, Want::Picture, "", {}, {}, true},
        {"delay 00", {"out.bmp", page, "00"}, Want::Picture},
        {"delay ' 0'", {"out.bmp", page, " 0"}, Want::Picture},
        {"delay $0", {"out.bmp", page, "$0"}, Want::Picture},
        {"delay 0x0", {"out.bmp", page, "0x0"}, Want::Picture},
        {"delay X0", {"out.bmp", page, "X0"}, Want::Picture},
        {"delay -0", {"out.bmp", page, "-0"}, Want::Picture},
        {"delay 1", {"out.bmp", page, "1"}, Want::Picture, "", {}, {}, true},
        {"empty delay (dropped: two parameters)", {"out.bmp", page, ""}, Want::Usage},
        {"blank delay", {"out.bmp", page, " "}, Want::Refused, "' ' is not a valid integer value."},
        {"delay with a trailing space", {"out.bmp", page, "0 "}, Want::Refused,
         "'0 ' is not a valid integer value."},
        {"delay abc", {"out.bmp", page, "abc"}, Want::Refused, "'abc' is not a valid integer value."},
        {"delay 1.5", {"out.bmp", page, "1.5"}, Want::Refused, "'1.5' is not a valid integer value."},
        {"delay 0x", {"out.bmp", page, "0x"}, Want::Refused, "'0x' is not a valid integer value."},
        {"delay -1", {"out.bmp", page, "-1"}, Want::Refused,
         "The delay must be between 0 and 2147483 seconds; -1 is not."},
        {"delay $FFFFFFFF (-1)", {"out.bmp", page, "$FFFFFFFF"}, Want::Refused,
         "The delay must be between 0 and 2147483 seconds; $FFFFFFFF is not."},
        {"delay 2147484", {"out.bmp", page, "2147484"}, Want::Refused,
         "The delay must be between 0 and 2147483 seconds; 2147484 is not."},
        {"delay 99999999999", {"out.bmp", page, "99999999999"}, Want::Refused,
         "'99999999999' is not a valid integer value."},

        // A delay out of range is quoted as typed, not as the number it was read as.
        {"delay 0x80000000 (-2147483648)", {"out.bmp", page, "0x80000000"}, Want::Refused,
         "The delay must be between 0 and 2147483 seconds; 0x80000000 is not."},
        {"delay x20C49C (2147484)", {"out.bmp", page, "x20C49C"}, Want::Refused,
         "The delay must be between 0 and 2147483 seconds; x20C49C is not."},
        {"delay +2147484", {"out.bmp", page, "+2147484"}, Want::Refused,
         "The delay must be between 0 and 2147483 seconds; +2147484 is not."},
        {"delay '  -1'", {"out.bmp", page, "  -1"}, Want::Refused,
         "The delay must be between 0 and 2147483 seconds;   -1 is not."},
        // An address is quoted to its first 197 characters and "...", the failure of
        // its navigation and that of its document alike.
        {"address of 330 characters: a download", {"out.bmp", longDownload, "0"}, Want::Refused,
         "Cannot load " + longDownload.substr(0, 197) + "...: the address is a download, not a page."},
        {"address of 330 characters: a document cut short", {"out.bmp", longReset, "0"}, Want::Refused,
         "Cannot load " + longReset.substr(0, 197) + "...: net::ERR_CONNECTION_RESET (the server broke the connection off)"},
        {"Unicode host of 300 characters", {"out.bmp", "http://" + umlauts(300) + ".invalid/", "0"}, Want::Refused,
         "Cannot load http://" + umlauts(190) + "...: "},
        {"address of 200 characters, whole", {"out.bmp", "http://" + std::string(184, 'w') + ".invalid/", "0"},
         Want::Refused, "Cannot load http://" + std::string(184, 'w') + ".invalid/: "},
    };

    // Several runs at once, each in a folder and TMPDIR of its own.
    std::vector<Outcome> outcomes(cases.size());
    // Hands each index to exactly one worker. The outcomes vector has its full size beforehand, so
    // each thread writes to an element of its own and needs no lock.
    std::atomic<size_t> next{0};
    std::vector<std::thread> workers;
    for (int i = 0; i < kConcurrentRuns; ++i)
        workers.emplace_back([&] {
            // Each worker takes the next free case until the numbers run out, so a slow case holds
            // up one thread only. At the end each worker draws one number past the last case and
            // stops.
            for (size_t at; (at = next++) < cases.size();)
                outcomes[at] = RunCase(cases[at], scratch_.File("c" + std::to_string(at)));
        });
    // All runs must be over before the outcomes are read, and before the locals that the threads
    // refer to go out of scope.
    for (std::thread& worker : workers) worker.join();

    // Checking on the main thread, in the order of the table, keeps the reports of different cases
    // from mixing.
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        // Printed by hand, as GTEST_SKIP would end the whole test at the first case that cannot
        // run here.
        if (!outcomes[i].skipped.empty()) {
            std::cout << "[ SKIPPED  ] " << cases[i].name << ": " << outcomes[i].skipped << std::endl;
            continue;
        }
        Check(cases[i], outcomes[i]);
    }
}

}  // namespace

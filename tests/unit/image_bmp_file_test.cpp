#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "common/Errors.h"
#include "image/Bmp.h"
#include "image/FileOps.h"
#include "image/PixelSurface.h"
#include "support/Scratch.h"
#include "support/ThrowsWithMessage.h"

using namespace tarvelo::image;
using tarvelo::test::ReadFile;
using tarvelo::test::WriteFile;
namespace fs = std::filesystem;

namespace {

// Built from the surface itself, so these tests judge where and when bytes are written; whether
// the encoding is right is not decided here.
std::string Expected(const PixelSurface& s) {
    return EncodeHeaders(s) + std::string(reinterpret_cast<const char*>(s.Data()), s.SizeBytes());
}

// Draws the page rows top .. top + count - 1 in bytes unlike those of any
// neighbour, so that a row written at another's place, or before it was drawn, shows.
void Draw(PixelSurface& s, int32_t top, int32_t count) {
    // 13 is odd, so within 256 bytes no value repeats, and the 7 x 5 pictures here take at most
    // 120 bytes. The whole stride is filled, padding included.
    for (int32_t y = top; y < top + count; ++y)
        for (size_t i = 0; i < s.Stride(); ++i) s.Row(y)[i] = uint8_t((size_t(y) * s.Stride() + i) * 13 + 1);
}

class BmpFile : public tarvelo::test::ScratchTest {};

}  // namespace

TEST_F(BmpFile, BandsWrittenAsTheyArriveMakeTheWholeFile) {
    using Bands = std::vector<std::pair<int32_t, int32_t>>;  // top, count
    struct Case {
        const char* what;
        Bands bands;
    };
    const Case cases[] = {
        {"none before Commit", {}},
        {"all at once", {{0, 5}}},
        {"top down, as the renderer draws", {{0, 2}, {2, 2}, {4, 1}}},
        {"out of order", {{3, 2}, {0, 1}, {1, 2}}},
        {"some, the rest at Commit", {{0, 2}, {2, 1}}},
    };
    // The colour table moves the rows at palette depths.
    for (int bpp : {24, 8, 1}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(bpp) + " bpp, " + c.what);
            const std::string name = Path("page.bmp");
            // Longer than any picture written here (the largest, at 8 bits, is 1078 + 40 = 1118
            // bytes), so a tail of the old content would show.
            WriteFile(name, std::string(3000, 'x'));
            PixelSurface picture(7, 5, bpp);
            BmpFileWriter writer(name);
            // Each band is written as soon as it is drawn; the rest is drawn before Commit.
            std::vector<bool> drawn(5, false);
            for (auto [top, count] : c.bands) {
                Draw(picture, top, count);
                std::fill(drawn.begin() + top, drawn.begin() + top + count, true);
                writer.WriteRows(picture, top, count);
            }
            // These rows are still white during the WriteRows calls. A writer that had stored them
            // early and did not return to them would leave white in the file.
            for (int32_t y = 0; y < 5; ++y)
                if (!drawn[size_t(y)]) Draw(picture, y, 1);
            writer.Commit(picture);
            // Read while the writer still exists: the file has to be complete when Commit returns,
            // not only after the destructor.
            EXPECT_EQ(ReadFile(name), Expected(picture));
            EXPECT_EQ(Count(), 1u);
        }
    }
}

TEST_F(BmpFile, PipeGetsThePictureOnceAndInOrder) {
    // Rows cannot go to their place in a pipe: all of them follow the headers at Commit.
    PixelSurface picture(7, 5, 24);
    Draw(picture, 0, 5);
    const std::string name = Path("pipe");
    ASSERT_EQ(mkfifo(name.c_str(), 0600), 0);
    // The reading end is opened first and without blocking. A blocking open would wait for a
    // writer that this same thread has yet to create. The picture is only 174 bytes, so the pipe
    // can hold it until it is read below.
    const int fd = open(name.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    {
        // The block ends the writer's life, and with it its end of the pipe, before the reading
        // starts.
        BmpFileWriter writer(name);
        writer.WriteRows(picture, 3, 2);
        writer.WriteRows(picture, 0, 3);
        writer.Commit(picture);
    }
    // Clears O_NONBLOCK, so read waits for data and returns 0 at the end of the pipe, which ends
    // the loop.
    fcntl(fd, F_SETFL, 0);
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
    close(fd);
    EXPECT_EQ(got, Expected(picture));
}

TEST_F(BmpFile, FailedBandLeavesTheOldFile) {
    const std::string name = Path("page.bmp");
    WriteFile(name, "old");
    PixelSurface picture(7, 5, 24);
    FileOps ops = SystemFileOps();
    ops.writev = [](int, const iovec*, int) -> ssize_t {
        errno = ENOSPC;
        return -1;
    };
    {
        BmpFileWriter writer(name);
        ScopedFileOps faults(&ops);
        EXPECT_THROW_MSG(writer.WriteRows(picture, 0, 2), tarvelo::EWriteError,
                         "Stream write error. No space left on device.");
    }
    EXPECT_EQ(ReadFile(name), "old");
    EXPECT_EQ(Count(), 1u);
}

// The built program on X servers of other depths (Xvfb on a display number of its
// own): the picture takes the display's depth, and on a display Qt cannot draw on
// (8 bits, colours from a palette) the window is refused while captures still work.
#include <gtest/gtest.h>

#include <cstdint>
#include <csignal>
#include <memory>
#include <string>

#include "support/TarveloTest.h"

using namespace tarvelo::test;

namespace {

// An X server at the given depth; Display() is empty when it could not start.
class Xvfb {
public:
    explicit Xvfb(int depth) {
        // It writes the display number it chose, a free one, to its standard output;
        // what it says on standard error is nobody's concern.
        RunOptions options;
        options.readErr = false;
        options.limit = std::chrono::minutes(10);  // it runs for the whole test
        server_ = std::make_unique<ChildProcess>(
            "Xvfb", std::vector<std::string>{"-displayfd", "1", "-screen", "0", "640x480x" + std::to_string(depth),
                                             "-nolisten", "tcp"},
            options);
        std::string out;
        const auto told = [&](const RunResult& r) {
            out = r.out;
            return Contains(out, "\n");
        };
        if (server_->WaitUntil(told, std::chrono::seconds(10))) display_ = ":" + out.substr(0, out.find('\n'));
    }
    ~Xvfb() {
        // Asked to end, it removes its socket and lock file from /tmp.
        server_->Signal(SIGTERM);
        server_->Wait();
    }
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    const std::string& Display() const { return display_; }

private:
    std::unique_ptr<ChildProcess> server_;
    std::string display_;
};

uint32_t U32(const std::string& bytes, size_t at) {
    return uint32_t(uint8_t(bytes[at])) | uint32_t(uint8_t(bytes[at + 1])) << 8 |
           uint32_t(uint8_t(bytes[at + 2])) << 16 | uint32_t(uint8_t(bytes[at + 3])) << 24;
}

class DisplayDepthTest : public TarveloTest {
protected:
    void SetUp() override {
        if (!OnPath("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
    }
    RunOptions On(const Xvfb& x) const {
        RunOptions options;
        options.env = {{"DISPLAY", x.Display()}};
        options.limit = std::chrono::seconds(30);  // a run waiting on a box nobody sees ends sooner
        return options;
    }
    const std::string kSmall = "file://" TARVELO_FIXTURES "/small.html";
};

TEST_F(DisplayDepthTest, ThePictureHasTheDisplaysDepth) {
    // small.html: red at the top-left corner, stored as the depth stores red.
    const struct {
        int depth;
        int bits;
        uint32_t red;  // the top-left pixel's bytes, little-endian
    } cases[] = {
        {8, 8, 180},              // the palette's cube: 36 * 5
        {15, 16, 0x7C00},         // 5-5-5 holds every colour the display shows
        {16, 16, 0x7C00},
        {24, 32, 0x00FF0000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.depth);
        Xvfb x(c.depth);
        ASSERT_FALSE(x.Display().empty()) << "Xvfb did not start";
        const RunResult result = Run({"out.bmp", kSmall, "0"}, On(x));
        ASSERT_EQ(result.exitCode, 0) << result.Describe();
        EXPECT_EQ(result.err, "") << "nothing to say, and no warnings of Qt's";
        const std::string bytes = ReadFile(File("out.bmp"));
        ASSERT_GE(bytes.size(), 54u);
        EXPECT_EQ(U32(bytes, 28) & 0xFFFF, uint32_t(c.bits)) << "biBitCount";
        EXPECT_EQ(U32(bytes, 30), 0u) << "BI_RGB";
        const uint32_t stride = (800 * c.bits + 31) / 32 * 4;
        ASSERT_EQ(bytes.size(), U32(bytes, 10) + size_t(stride) * 600);
        const size_t topLeft = U32(bytes, 10) + size_t(stride) * 599;
        const uint32_t mask = c.bits == 32 ? 0xFFFFFF : (1u << c.bits) - 1;
        EXPECT_EQ(U32(bytes, topLeft) & mask, c.red);
    }
}

TEST_F(DisplayDepthTest, AnEightBitDisplayRefusesTheWindowAndStillCaptures) {
    Xvfb x(8);
    ASSERT_FALSE(x.Display().empty()) << "Xvfb did not start";
    const RunResult window = Run({}, On(x));
    EXPECT_EQ(window.exitCode, 1) << window.Describe();
    EXPECT_EQ(window.err, "Tarvelo cannot open its window: it cannot draw on the display " + x.Display() +
                              ", whose depth is 8 bits; a depth of 15 bits or more is needed.\n"
                              "To capture without the window: tarvelo <FileName> <URL> <delay time>\n");

    // A failed capture's error box would be a black one that nobody can close: the
    // message goes to the terminal, once, and the run ends.
    const RunResult failed = Run({"out.bmp", "file://" TARVELO_FIXTURES "/missing.html", "0"}, On(x));
    EXPECT_EQ(failed.exitCode, 2) << failed.Describe();
    EXPECT_EQ(failed.err, "Cannot load file://" TARVELO_FIXTURES "/missing.html: net::ERR_FILE_NOT_FOUND (no such file)\n");
    EXPECT_EQ(failed.out, "");

    const RunResult usage = Run({"one", "two"}, On(x));
    EXPECT_EQ(usage.exitCode, 0) << usage.Describe();
    EXPECT_TRUE(Contains(usage.out, "[Usage] Tarvelo <FileName> <URL> <delay time>")) << usage.Describe();
}

}  // namespace

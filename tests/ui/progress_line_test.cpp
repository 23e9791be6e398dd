// The command line's progress line, written to a pseudo-terminal of a chosen width
// or to a pipe: when it appears, how it is drawn, cut and cleared, and that a pipe
// never sees it.
#include "console/ProgressLine.h"

#include <QTest>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;

namespace tarvelo::uitest {
namespace {

using console::ProgressLine;

std::string Drawn(const std::string& text) { return "\rTarvelo: " + text + "\033[K"; }
const std::string kCleared = "\r\033[K";

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

size_t Count(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

// Where a line is written (a terminal's own side, or a pipe), and what reaches the
// other end.
class Screen {
public:
    explicit Screen(bool terminal, unsigned short columns = 80) {
        int fds[2];
        if (terminal) {
            termios raw{};
            cfmakeraw(&raw);  // the bytes as written, no newline translation
            winsize size{};
            size.ws_row = 24;
            size.ws_col = columns;
            EXPECT_EQ(openpty(&fds[0], &fds[1], nullptr, &raw, &size), 0);
        } else {
            EXPECT_EQ(pipe(fds), 0);
        }
        readFd_ = fds[0];
        writeFd_ = fds[1];
        fcntl(readFd_, F_SETFL, fcntl(readFd_, F_GETFL) | O_NONBLOCK);
    }
    ~Screen() {
        ::close(readFd_);
        ::close(writeFd_);
    }
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;

    int Fd() const { return writeFd_; }

    // The terminal's new width, as a window resized by its user.
    void Resize(unsigned short columns) {
        winsize size{};
        size.ws_row = 24;
        size.ws_col = columns;
        EXPECT_EQ(ioctl(writeFd_, TIOCSWINSZ, &size), 0);
    }

    // What has arrived so far, without waiting.
    const std::string& Arrived() {
        char buffer[4096];
        for (ssize_t n; (n = ::read(readFd_, buffer, sizeof buffer)) > 0;)
            seen_.append(buffer, size_t(n));
        return seen_;
    }

    // All that was written before: a terminal passes output on with a lag, so a mark
    // written after it shows when all of it is in.
    std::string All() {
        static const std::string kMark = "<end>";
        EXPECT_EQ(::write(writeFd_, kMark.data(), kMark.size()), ssize_t(kMark.size()));
        const auto end = std::chrono::steady_clock::now() + 30s;
        while (Arrived().find(kMark) == std::string::npos && std::chrono::steady_clock::now() < end) {
            pollfd fd{readFd_, POLLIN, 0};
            ::poll(&fd, 1, 100);
        }
        const size_t at = seen_.find(kMark);
        EXPECT_NE(at, std::string::npos) << "the mark never arrived";
        return seen_.substr(0, at);
    }

private:
    int readFd_ = -1;
    int writeFd_ = -1;
    std::string seen_;
};

TEST(ProgressLine, WritesItsLineOnlyToATerminalAndOnlyOnceTheQuietPeriodIsOver) {
    using Steps = std::function<void(ProgressLine&)>;
    // Ten letters in ten columns, each with its accent as a mark of its own.
    const char* const kTenAccented = "e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301";
    const Steps showAndClear = [](ProgressLine& line) {
        line.Start();
        line.Show("loading");
        line.Show("measuring the page");
        line.Clear();
    };
    const auto startAndShow = [](const char* text) {
        return Steps([text](ProgressLine& line) {
            line.Start();
            line.Show(text);
        });
    };
    const struct {
        const char* what;
        bool terminal;
        std::chrono::milliseconds quiet;
        unsigned short columns;
        Steps steps;
        std::string written;  // the line's destruction included
    } cases[] = {
        {"within the quiet period", true, 1h, 80, showAndClear, ""},
        {"no quiet period: at once, redrawn in place, cleared", true, 0ms, 80, showAndClear,
         Drawn("loading") + Drawn("measuring the page") + kCleared},
        {"into a pipe", false, 0ms, 80, showAndClear, ""},
        {"before the capture began", true, 0ms, 80,
         [](ProgressLine& line) {
             line.Show("loading");
             line.Clear();
         },
         ""},
        {"cleared once, however often asked", true, 0ms, 80,
         [](ProgressLine& line) {
             line.Start();
             line.Show("loading");
             line.Clear();
             line.Clear();
         },
         Drawn("loading") + kCleared},
        {"cleared when the line goes", true, 0ms, 80, startAndShow("loading"), Drawn("loading") + kCleared},
        {"a new capture clears the last one's line", true, 0ms, 80,
         [](ProgressLine& line) {
             line.Start();
             line.Show("drawing band 2 of 2");
             line.Start();
             line.Show("loading");
         },
         Drawn("drawing band 2 of 2") + kCleared + Drawn("loading") + kCleared},
        // "Tarvelo: " and the text take 19 or 20 of 20 columns; the last one stays free.
        {"as wide as the terminal has room", true, 0ms, 20, startAndShow("0123456789"),
         Drawn("0123456789") + kCleared},
        {"wider: cut", true, 0ms, 20, startAndShow("0123456789A"), Drawn("0123456...") + kCleared},
        // Too narrow for the dots: the line's first columns alone, so it never wraps.
        {"a terminal of 3 columns", true, 0ms, 3, startAndShow("loading"), "\rTa\033[K" + kCleared},
        {"a terminal of 1 column", true, 0ms, 1, startAndShow("loading"), "\r\033[K" + kCleared},
        // Cut by the columns the characters take: two for a wide one, none for a
        // combining mark, never half of one.
        {"wide characters", true, 0ms, 20, startAndShow("漢字漢字漢字"), Drawn("漢字漢...") + kCleared},
        {"combining marks take no column", true, 0ms, 20, startAndShow(kTenAccented), Drawn(kTenAccented) + kCleared},
        {"an emoji at the cut", true, 0ms, 20, startAndShow("012345😀😀😀"), Drawn("012345...") + kCleared},
        {"a control character", true, 0ms, 20, startAndShow("a\nb\033c"), Drawn("a?b?c") + kCleared},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Screen screen(c.terminal, c.columns);
        {
            ProgressLine line(screen.Fd(), c.quiet);
            c.steps(line);
        }
        EXPECT_EQ(screen.All(), c.written);
    }
}

// A resize redraws the line at the terminal's new width at once, without waiting
// for the next text; the next text is cut to it too.
TEST(ProgressLine, AResizedTerminalGetsTheLineRedrawnToItsWidth) {
    Screen screen(true, 80);
    {
        ProgressLine line(screen.Fd(), 0ms);
        line.Start();
        line.Show("loading http://127.0.0.1/a/long/address");
        screen.Resize(30);
        ::raise(SIGWINCH);
        EXPECT_TRUE(QTest::qWaitFor([&] { return Contains(screen.Arrived(), Drawn("loading http://12...")); }, 30000))
            << screen.Arrived();
        line.Show("measuring the page, band 1");
    }
    EXPECT_EQ(screen.All(), Drawn("loading http://127.0.0.1/a/long/address") + Drawn("loading http://12...") +
                                Drawn("measuring the pag...") + kCleared);
}

// Once the quiet period is over the line appears without waiting for the next text,
// which may be seconds away (a long delay's next tick, the next band).
TEST(ProgressLine, TheEndOfTheQuietPeriodDrawsTheLastTextOnce) {
    constexpr auto kQuiet = 100ms;
    Screen screen(true);
    {
        ProgressLine line(screen.Fd(), kQuiet);
        line.Start();
        line.Show("loading");
        line.Show("waiting out the delay: 3 s left");
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return screen.Arrived().find(Drawn("waiting out the delay: 3 s left")) != std::string::npos; },
            60000));
        // A timer that went on firing would draw it again meanwhile.
        QTest::qWait(int(3 * kQuiet.count()));
    }
    const std::string written = screen.All();
    // Each Show draws at once where the machine took longer than the quiet period to get to it.
    EXPECT_EQ(Count(written, Drawn("waiting out the delay: 3 s left")), 1u) << written;
    EXPECT_TRUE(written.ends_with(Drawn("waiting out the delay: 3 s left") + kCleared)) << written;
}

// Before any text the end of the quiet period has nothing to draw; the first text
// after it is drawn at once.
TEST(ProgressLine, WithoutATextTheEndOfTheQuietPeriodDrawsNothing) {
    constexpr auto kQuiet = 100ms;
    Screen screen(true);
    {
        ProgressLine line(screen.Fd(), kQuiet);
        line.Start();
        // Events go on being processed until well after the quiet period is over.
        QTest::qWait(int(3 * kQuiet.count()));
        EXPECT_EQ(screen.Arrived(), "");
        line.Show("measuring the page");
    }
    EXPECT_EQ(screen.All(), Drawn("measuring the page") + kCleared);
}

}  // namespace
}  // namespace tarvelo::uitest

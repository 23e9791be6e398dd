#include "ui/ProgressLine.h"

#include <sys/ioctl.h>
#include <unistd.h>

namespace tarvelo::ui {
namespace {

void WriteAll(int fd, const QByteArray& bytes) {
    const char* data = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, data, size_t(left));
        if (n <= 0)
            return;  // a progress line is no reason to fail
        data += n;
        left -= n;
    }
}

// The line stays within the terminal's width, so that redrawing it in place works.
int Columns(int fd) {
    winsize size{};
    return ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 1 ? size.ws_col : 80;
}

}  // namespace

ProgressLine::ProgressLine(int fd, std::chrono::milliseconds quiet)
    : fd_(fd), terminal_(isatty(fd) == 1), quiet_(quiet) {
    quietOver_.setSingleShot(true);
    QObject::connect(&quietOver_, &QTimer::timeout, [this] {
        // A line already shown has its last text: every Show since drew it.
        if (!shown_ && !text_.isEmpty())
            Draw();
    });
}

void ProgressLine::Start() {
    Clear();
    text_.clear();
    started_ = Clock::now();
    if (terminal_)
        quietOver_.start(quiet_);
}

void ProgressLine::Show(const QString& text) {
    if (!terminal_ || !started_)
        return;
    text_ = text;
    if (shown_ || Clock::now() - *started_ >= quiet_)
        Draw();
}

void ProgressLine::Draw() {
    QString line = QStringLiteral("Tarvelo: ") + text_;
    const int room = Columns(fd_) - 1;
    if (line.size() > room)
        line = line.left(room - 3) + QStringLiteral("...");
    // Back to the line's start, the text, and the rest of the old line erased.
    WriteAll(fd_, "\r" + line.toLocal8Bit() + "\033[K");
    shown_ = true;
}

void ProgressLine::Clear() {
    quietOver_.stop();
    if (shown_)
        WriteAll(fd_, "\r\033[K");
    shown_ = false;
}

}  // namespace tarvelo::ui

#pragma once
// One line on standard error that says how a long command-line capture is getting
// on, redrawn in place and cleared at the end. Only on a terminal, and only once a
// capture has taken its quiet period (a second): scripts and logs see nothing of it.
// The line always fits the terminal, so that clearing it leaves nothing: it is cut
// to the terminal's width by the columns its characters take, at each redraw and
// when the terminal is resized.
#include <QString>
#include <QTimer>
#include <chrono>
#include <memory>
#include <optional>
#include <signal.h>

class QSocketNotifier;

namespace tarvelo::console {

class ProgressLine {
public:
    // fd: where the line goes (standard error); shown only when it is a terminal.
    // quiet: how long a capture runs before its line may appear; shorter ones show none.
    explicit ProgressLine(int fd = 2, std::chrono::milliseconds quiet = std::chrono::seconds(1));
    ~ProgressLine();
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    // A capture begins: the line may appear once the quiet period is over.
    void Start();
    void Show(const QString& text);
    // Removes the line, so that what is printed next starts at the line's beginning.
    void Clear();

private:
    using Clock = std::chrono::steady_clock;

    void Draw();
    // From the first capture on a terminal, a resize (SIGWINCH) redraws the line;
    // one line at a time watches.
    void WatchResizes();

    int fd_;
    bool terminal_;
    std::chrono::milliseconds quiet_;
    bool shown_ = false;
    QString text_;
    std::optional<Clock::time_point> started_;
    QTimer quietOver_;  // shows the last text once the quiet period is over
    std::unique_ptr<QSocketNotifier> resized_;
    struct sigaction previousResize_ = {};
};

}  // namespace tarvelo::console

#pragma once
// One line on standard error that says how a long command-line capture is getting
// on, redrawn in place and cleared at the end. Only on a terminal, and only once a
// capture has taken about a second: scripts and logs see nothing of it.
#include <QElapsedTimer>
#include <QString>
#include <QTimer>

namespace tarvelo::ui {

class ProgressLine {
public:
    // fd: where the line goes (standard error); shown only when it is a terminal.
    explicit ProgressLine(int fd = 2);
    ~ProgressLine() { Clear(); }
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    // A capture begins: the line may appear from a second on.
    void Start();
    void Show(const QString& text);
    // Removes the line, so that what is printed next starts at the line's beginning.
    void Clear();

private:
    void Draw();

    int fd_;
    bool terminal_;
    bool shown_ = false;
    QString text_;
    QElapsedTimer started_;
    QTimer quiet_;  // shows the line once the capture has taken a second
};

}  // namespace tarvelo::ui

#include "console/ProgressLine.h"

#include <QSocketNotifier>
#include <cerrno>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace tarvelo::console {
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

// The terminal's width, read at each redraw; 80 where it does not say.
int Columns(int fd) {
    winsize size{};
    return ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 ? size.ws_col : 80;
}

// East Asian wide and fullwidth characters and emoji take two columns.
constexpr char32_t kWide[][2] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},   {0x23F0, 0x23F0},
    {0x23F3, 0x23F3},   {0x25FD, 0x25FE},   {0x2614, 0x2615},   {0x2648, 0x2653},   {0x267F, 0x267F},
    {0x2693, 0x2693},   {0x26A1, 0x26A1},   {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},
    {0x26CE, 0x26CE},   {0x26D4, 0x26D4},   {0x26EA, 0x26EA},   {0x26F2, 0x26F3},   {0x26F5, 0x26F5},
    {0x26FA, 0x26FA},   {0x26FD, 0x26FD},   {0x2705, 0x2705},   {0x270A, 0x270B},   {0x2728, 0x2728},
    {0x274C, 0x274C},   {0x274E, 0x274E},   {0x2753, 0x2755},   {0x2757, 0x2757},   {0x2795, 0x2797},
    {0x27B0, 0x27B0},   {0x27BF, 0x27BF},   {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55},
    {0x2E80, 0x303E},   {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},
    {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},   {0xFE30, 0xFE6F},
    {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x16FE0, 0x16FE4}, {0x17000, 0x18CFF}, {0x1B000, 0x1B2FF},
    {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF}, {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A}, {0x1F200, 0x1F251},
    {0x1F300, 0x1F64F}, {0x1F680, 0x1F6FF}, {0x1F7E0, 0x1F7EB}, {0x1F900, 0x1F9FF}, {0x1FA70, 0x1FAFF},
    {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};

int ColumnsOf(char32_t c) {
    // Combining marks and format characters join the character before them; the
    // soft hyphen is shown.
    const QChar::Category category = QChar::category(c);
    if ((category == QChar::Mark_NonSpacing || category == QChar::Mark_Enclosing ||
         category == QChar::Other_Format || (c >= 0x1160 && c <= 0x11FF)) &&
        c != 0x00AD)
        return 0;
    for (const auto& range : kWide)
        if (c >= range[0] && c <= range[1])
            return 2;
    return 1;
}

// Each character of text, whole (never half a surrogate pair), with the columns it
// takes; a control character, which would move the cursor, is shown as '?'.
template <typename Visit>
void ForEachCharacter(const QString& text, Visit visit) {
    for (qsizetype at = 0; at < text.size();) {
        char32_t c = text[at].unicode();
        qsizetype length = 1;
        if (text[at].isHighSurrogate() && at + 1 < text.size() && text[at + 1].isLowSurrogate()) {
            c = QChar::surrogateToUcs4(text[at], text[at + 1]);
            length = 2;
        }
        const QChar::Category category = QChar::category(c);
        if (category == QChar::Other_Control || category == QChar::Other_Surrogate)
            visit(QStringView(u"?"), 1);
        else
            visit(QStringView(text).mid(at, length), ColumnsOf(c));
        at += length;
    }
}

// The line in at most room columns: cut, with "..." where there is room for it.
QString Fitted(const QString& line, int room) {
    int total = 0;
    ForEachCharacter(line, [&](QStringView, int columns) { total += columns; });
    const QString ellipsis = total > room && room > 3 ? QStringLiteral("...") : QString();
    const int limit = room - int(ellipsis.size());
    QString shown;
    int used = 0;
    bool full = false;
    ForEachCharacter(line, [&](QStringView character, int columns) {
        full = full || used + columns > limit;
        if (full)
            return;
        shown += character;
        used += columns;
    });
    return shown + ellipsis;
}

int g_resizePipe[2] = {-1, -1};

void OnResize(int) {
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(g_resizePipe[1], &byte, 1);
    errno = saved;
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

ProgressLine::~ProgressLine() {
    Clear();
    if (resized_) {
        resized_.reset();
        sigaction(SIGWINCH, &previousResize_, nullptr);
    }
}

void ProgressLine::Start() {
    Clear();
    text_.clear();
    started_ = Clock::now();
    if (terminal_) {
        WatchResizes();
        quietOver_.start(quiet_);
    }
}

void ProgressLine::WatchResizes() {
    if (resized_ || (g_resizePipe[0] < 0 && pipe2(g_resizePipe, O_CLOEXEC | O_NONBLOCK) != 0))
        return;
    struct sigaction action = {};
    action.sa_handler = OnResize;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGWINCH, &action, &previousResize_) != 0)
        return;
    resized_ = std::make_unique<QSocketNotifier>(g_resizePipe[0], QSocketNotifier::Read);
    QObject::connect(resized_.get(), &QSocketNotifier::activated, [this] {
        char bytes[64];
        while (::read(g_resizePipe[0], bytes, sizeof bytes) > 0) {
        }
        if (shown_)
            Draw();
    });
}

void ProgressLine::Show(const QString& text) {
    if (!terminal_ || !started_)
        return;
    text_ = text;
    if (shown_ || Clock::now() - *started_ >= quiet_)
        Draw();
}

void ProgressLine::Draw() {
    // The last column stays free: a line that reaches it would wrap on some terminals.
    const QString line = Fitted(QStringLiteral("Tarvelo: ") + text_, Columns(fd_) - 1);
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

}  // namespace tarvelo::console

#include "batch/Worker.h"

#include "browser/ChromiumRenderer.h"
#include "capture/CaptureJob.h"
#include "common/PictureFormat.h"
#include "common/Errors.h"
#include "common/Interrupt.h"
#include "common/StartViewport.h"
#include "ui/Dialogs.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QStringList>
#include <QTimer>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <sys/prctl.h>
#include <unistd.h>

namespace tarvelo::batch {
namespace {

// A command-line run's host: Auto Size, nobody to quit it but a signal.
class WorkerHost : public capture::CaptureHost {
public:
    capture::SizeChoice ReadSizeChoice() const override { return {}; }
    bool Terminating() const override { return false; }
    void Notice(const QString& text) override {
        std::fprintf(stderr, "line %d: %s\n", line, text.toLocal8Bit().constData());
        std::fflush(stderr);
    }
    int line = 0;
};

// Standard input a line at a time, the event loop running meanwhile, so that the
// browser's news between pages is heard; nothing at its end or on a signal.
class Requests {
public:
    Requests() : input_(0, QSocketNotifier::Read), interrupt_(InterruptFd(), QSocketNotifier::Read) {
        fcntl(0, F_SETFL, fcntl(0, F_GETFL) | O_NONBLOCK);
    }
    std::optional<std::string> Next() {
        for (;;) {
            if (const size_t end = buffer_.find('\n'); end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            if (ended_ || InterruptSignal())
                return std::nullopt;
            char chunk[4096];
            const ssize_t n = read(0, chunk, sizeof chunk);
            if (n > 0)
                buffer_.append(chunk, size_t(n));
            else if (n == 0 || errno != EAGAIN)
                ended_ = true;
            else
                QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        }
    }

private:
    QSocketNotifier input_;      // only wakes the event loop
    QSocketNotifier interrupt_;  // and so does a signal
    std::string buffer_;
    bool ended_ = false;
};

void Answer(int line, int code, const QString& message) {
    const QByteArray text = QStringLiteral("%1\t%2\t%3\n").arg(line).arg(code).arg(OneLine(message)).toUtf8();
    for (qsizetype done = 0; done < text.size();) {
        const ssize_t n = write(1, text.constData() + done, size_t(text.size() - done));
        if (n <= 0 && errno != EINTR)
            return;  // the batch is gone: the next read ends the worker
        done += std::max<ssize_t>(n, 0);
    }
}

}  // namespace

QString OneLine(const QString& text) {
    QString line = text;
    for (QChar& c : line)
        if (c == QLatin1Char('\t') || c == QLatin1Char('\n') || c == QLatin1Char('\r'))
            c = QLatin1Char(' ');
    return line.trimmed();
}

int RunWorker(int argc, char** argv) {
    // A batch that is killed takes its workers with it, and they their browsers.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    InstallInterruptHandlers();
    // The batch has checked both, and passes its format on in the variable.
    ReadStartViewport();
    ReadOutputFormat();
    QCoreApplication application(argc, argv);
    browser::ChromiumRenderer renderer(browser::ChromiumRenderer::StartBrowser());
    renderer.FreshPage();
    QTimer timer2;
    WorkerHost host;
    // 32 bits a pixel: tarvelo's picture without a display.
    capture::CaptureJob job(renderer, timer2, host, 32);
    Requests requests;
    while (const std::optional<std::string> request = requests.Next()) {
        const QStringList fields = QString::fromUtf8(request->c_str()).split(QLatin1Char('\t'));
        if (fields.size() != 4)
            continue;
        host.line = fields[0].toInt();
        int code = 0;
        QString message;
        try {
            job.CapturePage(fields[3], fields[2].toLocal8Bit().toStdString(), fields[1].toInt());
        } catch (const EAbort&) {
            break;
        } catch (const std::exception& error) {
            if (InterruptSignal())
                break;
            code = dynamic_cast<const EStartError*>(&error) ? 1 : 2;
            message = ui::ErrorBoxText(QString::fromLocal8Bit(error.what()));
        }
        // The page's context goes now, not with the next page: nothing of it waits.
        renderer.FreshPage();
        Answer(host.line, code, message);
    }
    renderer.Close();
    return InterruptSignal() ? 128 + InterruptSignal() : 0;
}

}  // namespace tarvelo::batch

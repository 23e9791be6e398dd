#include "batch/Worker.h"

#include "batch/ThumbnailWrap.h"
#include "batch/Protocol.h"
#include "batch/Report.h"
#include "browser/ChromiumRenderer.h"
#include "capture/CaptureJob.h"
#include "common/Errors.h"
#include "common/Interrupt.h"
#include "common/LifeSign.h"
#include "common/StartSettings.h"
#include "console/ErrorBoxText.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <malloc.h>
#include <optional>
#include <sys/prctl.h>
#include <unistd.h>

namespace tarvelo::batch {
namespace {

// A command-line run's host: Auto Size, nobody to quit it but a signal. What it is
// told goes to the page's row of the report.
class WorkerHost : public capture::CaptureHost {
public:
    capture::SizeChoice ReadSizeChoice() const override { return {}; }
    bool Terminating() const override { return false; }
    void Notice(const QString& text) override { notices.push_back(text); }
    void Progress(const QString&) override { ShowLife(); }
    QStringList notices;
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

void Say(const Answer& answer) {
    const std::string text = EncodeAnswer(answer);
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = write(1, text.data() + done, text.size() - done);
        if (n <= 0 && errno != EINTR)
            return;  // the batch is gone: the next read ends the worker
        done += size_t(std::max<ssize_t>(n, 0));
    }
}

void SayAlive() { Say({Answer::Kind::Alive, 0, {}}); }

// Free memory a worker keeps for its next page, at most: a picture of 1280 x 52,000.
constexpr int kKeptMemory = 256 << 20;

}  // namespace

int RunWorker(int argc, char** argv) {
    // A batch that is killed takes its workers with it, and they their browsers.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // A page's picture (100 MB for a long manual) is memory of its own, mapped and
    // faulted in page by page, then unmapped: a third of a worker's processor time.
    // From the heap, and kept there up to kKeptMemory, the next page writes into
    // memory already there.
    mallopt(M_MMAP_MAX, 0);
    mallopt(M_TRIM_THRESHOLD, kKeptMemory);
    InstallInterruptHandlers();
    // The batch has checked them all, and passes its own settings on in the variables;
    // a cookie file that has gone wrong since the batch read it ends the worker.
    if (const std::string wrong = ReadStartSettings(); !wrong.empty()) {
        std::fprintf(stderr, "tarvelo-batch: %s\n", wrong.c_str());
        return 1;
    }
    QCoreApplication application(argc, argv);
    // Said before the browser starts: a worker that never gets this far cannot be had.
    Say({Answer::Kind::Ready, 0, {}});
    SetLifeSign(SayAlive);
    QTimer alive;
    QObject::connect(&alive, &QTimer::timeout, [] { ShowLife(); });
    alive.start(500);
    // Each page opens in a context of its own: the browser's first window would wait
    // unused, so it opens none, at its start or after a crash.
    using browser::StartPage;
    browser::ChromiumRenderer renderer(browser::ChromiumRenderer::StartBrowser(StartPage::None),
                                       [] { return std::make_unique<browser::ChromiumProcess>(StartPage::None); });
    renderer.FreshPage();
    QTimer timer2;
    WorkerHost host;
    // 32 bits a pixel: tarvelo's picture without a display.
    capture::CaptureJob job(renderer, timer2, host, 32);
    Requests requests;
    while (const std::optional<std::string> line = requests.Next()) {
        const std::optional<Request> request = DecodeRequest(*line);
        // From here the page is this worker's: should it die now, the page dies with it.
        Say({Answer::Kind::Took, request ? request->line : 0, {}});
        Answer answer{Answer::Kind::Done, request ? request->line : 0, {}};
        Outcome& outcome = answer.outcome;
        host.notices.clear();
        image::ThumbnailResult thumbnail;
        const std::string thumbnailFile = request ? request->thumbnail : std::string();
        job.SetWriterWrap(thumbnailFile.empty() ? nullptr : ThumbnailWrap(thumbnailFile, thumbnail));
        try {
            if (!request)
                throw EConvertError("The capture's process cannot read its request");
            job.CapturePage(QString::fromStdString(request->url), request->file, request->delaySeconds);
        } catch (const EAbort&) {
            break;
        } catch (const std::exception& error) {
            if (InterruptSignal())
                break;
            outcome.code = CaptureExitCode(error);
            host.notices.prepend(console::ErrorBoxText(QString::fromLocal8Bit(error.what())));
        }
        const capture::PageFacts& facts = job.Facts();
        outcome.status = facts.document.status;
        outcome.shown = facts.document.url.toStdString();
        if (outcome.code == 0) {
            outcome.width = facts.size.width();
            outcome.height = facts.size.height();
        }
        TellThumbnail(thumbnail, thumbnailFile, outcome, host.notices);
        outcome.message = OneLine(host.notices.join(QLatin1Char(' '))).toStdString();
        // The page's context goes now, not with the next page: nothing of it waits.
        renderer.FreshPage();
        Say(answer);
    }
    renderer.Close();
    return InterruptSignal() ? 128 + InterruptSignal() : 0;
}

}  // namespace tarvelo::batch

#include "capture/CaptureJob.h"

#include "capture/Limits.h"
#include "capture/Renderer.h"
#include "common/Errors.h"
#include "common/IntText.h"
#include "common/Interrupt.h"
#include "common/OnExit.h"
#include "common/Trace.h"
#include "image/Bmp.h"
#include "image/PageImage.h"

#include <QCoreApplication>
#include <QSize>
#include <QTimer>
#include <algorithm>
#include <cstdio>

namespace tarvelo::capture {

QString LoadedHTML;
bool DelayElapsed = false;

namespace {

// Auto Size measures again after widening the viewport; a page that still changes
// after this many rounds keeps its last measure.
constexpr int kMeasureRounds = 4;

int32_t ManualSize(const QString& text, const char* what) {
    const int32_t value = StrToInt(text.toStdString());
    if (value <= 0)
        throw ERangeError(std::string("The ") + what + " must be a whole number greater than 0; '" +
                          text.toStdString() + "' is not");
    return value;
}

// Memory that can be had without taking it from others, in bytes; 0 when unknown.
uint64_t AvailableMemory() {
    std::FILE* file = std::fopen("/proc/meminfo", "r");
    if (!file)
        return 0;
    char line[256];
    unsigned long long kib = 0;
    while (std::fgets(line, sizeof line, file))
        if (std::sscanf(line, "MemAvailable: %llu kB", &kib) == 1)
            break;
    std::fclose(file);
    return uint64_t(kib) * 1024;
}

// The surface is whitened at once, so a picture larger than free memory would not
// fail cleanly later: it would bring the out-of-memory killer.
void CheckPictureMemory(int32_t width, int32_t height, int bitsPerPixel) {
    const uint64_t needed = image::BmpStride(width, bitsPerPixel) * uint64_t(height);
    const uint64_t available = AvailableMemory();
    if (available != 0 && needed > available)
        throw EOutOfResources("The page is " + std::to_string(width) + " x " + std::to_string(height) +
                              " pixels; that picture needs " + std::to_string(needed >> 20) +
                              " MB of memory, and only " + std::to_string(available >> 20) + " MB are free");
}

}  // namespace

CaptureJob::CaptureJob(Renderer& renderer, QTimer& timer2, CaptureHost& host, int bitsPerPixel,
                       JobLimits limits, QObject* parent)
    : QObject(parent), renderer_(renderer), timer2_(timer2), host_(host), bitsPerPixel_(bitsPerPixel),
      limits_(limits) {
    timer2_.setSingleShot(false);
    timer2_.setTimerType(Qt::PreciseTimer);  // a delay of 3 s is 3 s, not 2.85
    connect(&timer2_, &QTimer::timeout, this, &CaptureJob::Timer2Timer);
    connect(&renderer_, &Renderer::DocumentComplete, this, &CaptureJob::WB1DocumentComplete);
}

template <typename Done>
void CaptureJob::WaitUntil(Done done) {
    // Blocks in the event loop until something arrives: a waiting job uses no processor.
    while (!done() && !host_.Terminating() && !InterruptSignal() && renderer_.Failure().isEmpty())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

void CaptureJob::ThrowIfStopped() {
    ThrowIfInterrupted();
    const QString failure = renderer_.Failure();
    if (!failure.isEmpty())
        throw ELoadError(failure.toStdString());
}

// Why the wait for the document ended is decided here alone: the document completed
// with a root element, the load was stopped and its grace ran out, or the run is
// ending (the application quits, a signal, the renderer failed); the job's next
// check tells the last three apart.
void CaptureJob::WaitForDocument() {
    LoadedHTML.clear();
    bool stopped = false;
    bool graceOver = false;
    QTimer limit;
    limit.setSingleShot(true);
    connect(&limit, &QTimer::timeout, this, [&] {
        if (!stopped) {
            // A load that never ends is stopped, as the Stop button does, and the job
            // goes on with what has arrived.
            stopped = true;
            host_.Notice(QStringLiteral("The page had not finished loading after %1 seconds; "
                                        "it was stopped and is captured as far as it came.")
                             .arg(limits_.load.count() / 1000.0));
            renderer_.StopLoading();
            limit.start(limits_.stopGrace);
        } else {
            graceOver = true;
        }
    });
    limit.start(limits_.load);
    for (;;) {
        documentCompleted_ = false;
        WaitUntil([&] { return documentCompleted_ || graceOver; });
        if (!documentCompleted_)
            return;
        // Read here, once the nested wait is over, not inside the completion handler.
        // A document without a root element yet is not the page: wait for the next.
        const QString markup = renderer_.RootMarkup();
        if (!markup.isEmpty()) {
            LoadedHTML = markup;
            return;
        }
    }
}

// Only records the completion: the wait decides what follows.
void CaptureJob::WB1DocumentComplete() { documentCompleted_ = true; }

void CaptureJob::Timer2Timer() {
    timer2_.stop();
    DelayElapsed = true;
}

QSize CaptureJob::MeasureWholePage() {
    // Widen the viewport to the page's width while its layout height stays a
    // screen's, so elements sized to the screen keep their size; the picture then
    // takes the page's full height by capturing beyond the viewport.
    QSize size = renderer_.PageExtent();
    for (int round = 0; round < kMeasureRounds; ++round) {
        renderer_.SetViewport(size.width(), kStartHeight);
        const QSize again = renderer_.PageExtent();
        if (again == size)
            break;
        size = again;
    }
    return size;
}

void CaptureJob::CapturePage(const QString& url, const std::string& fileName, int32_t delaySeconds) {
    if (delaySeconds < 0 || delaySeconds > kMaxDelaySeconds)
        throw ERangeError("The delay must be between 0 and " + std::to_string(kMaxDelaySeconds) +
                          " seconds; " + std::to_string(delaySeconds) + " is not");
    // A manual size that cannot be used fails before anything is loaded.
    if (const SizeChoice choice = host_.ReadSizeChoice(); choice.manual) {
        ManualSize(choice.width, "width");
        ManualSize(choice.height, "height");
    }

    image::PageImage image;
    // Each step's calls to the renderer end by the step's deadline; none after the job.
    const OnExit deadlines([this] { renderer_.SetDeadline(Deadline::Never()); });
    renderer_.SetDeadline(Deadline::In((limits_.load + limits_.stopGrace + limits::kCall).count()));
    renderer_.SetViewport(kStartWidth, kStartHeight);
    Trace("viewport set");
    renderer_.Navigate(url);
    host_.Progress(QStringLiteral("loading %1").arg(url));
    WaitForDocument();
    ThrowIfStopped();
    Trace("document complete");

    DelayElapsed = false;
    timer2_.setInterval(delaySeconds * 1000);
    if (delaySeconds != 0) {
        timer2_.start();
        int left = delaySeconds;
        QTimer tick;
        connect(&tick, &QTimer::timeout, this, [&] {
            left = std::max(left - 1, 0);
            host_.Progress(QStringLiteral("waiting out the delay: %1 s left").arg(left));
        });
        host_.Progress(QStringLiteral("waiting out the delay: %1 s left").arg(left));
        tick.start(1000);
        WaitUntil([] { return DelayElapsed; });
        ThrowIfStopped();
    } else {
        timer2_.stop();
    }

    renderer_.SetDeadline(Deadline::In(limits_.picture.count()));
    host_.Progress(QStringLiteral("measuring the page"));
    // From here to the last row drawn the page stands still at one moment.
    renderer_.Hold();
    const OnExit held([this] { renderer_.Release(); });
    Trace("page held");
    QSize size;
    if (const SizeChoice choice = host_.ReadSizeChoice(); choice.manual) {
        renderer_.PageExtent();  // a page that cannot be measured fails in either mode
        size = QSize(ManualSize(choice.width, "width"), ManualSize(choice.height, "height"));
        renderer_.SetViewport(size.width(), size.height());
    } else {
        size = MeasureWholePage();
        if (size.width() <= 0 || size.height() <= 0)
            throw ERangeError("The page has no size to capture");
    }

    Trace("measured and resized");
    image::CheckPictureSize(size.width(), size.height(), bitsPerPixel_);
    CheckPictureMemory(size.width(), size.height(), bitsPerPixel_);
    image.SetWidth(size.width());
    image.SetHeight(size.height());
    // The file is written band by band as the page is drawn; it takes the output's
    // name only once complete.
    image::BmpFileWriter writer(fileName);
    int band = 0, bandRows = 1;
    int64_t rowsDrawn = 0;
    host_.Progress(QStringLiteral("drawing %1 x %2 pixels").arg(size.width()).arg(size.height()));
    try {
        renderer_.Draw(
            size.width(), size.height(),
            [&]() -> image::PixelSurface& { return *image.Canvas(bitsPerPixel_); },
            [&](int top, int count) {
                writer.WriteRows(*image.Surface(), top, count);
                // Bands are of one height but the last.
                bandRows = std::max(bandRows, count);
                rowsDrawn += count;
                host_.Progress(QStringLiteral("drawing band %1 of %2: %3 of %4 rows")
                                   .arg(++band)
                                   .arg((size.height() + bandRows - 1) / bandRows)
                                   .arg(rowsDrawn)
                                   .arg(size.height()));
            });
    } catch (const ERendererError&) {
        // The renderer's own account of a crash says more than the failed call.
        ThrowIfStopped();
        throw;
    }
    // A document that failed while it was drawn (its connection reset, its body
    // cut short) is no picture of the page: hear the renderer's news first.
    QCoreApplication::processEvents();
    ThrowIfStopped();
    writer.Commit(*image.Surface());
    Trace("file written");
}

}  // namespace tarvelo::capture

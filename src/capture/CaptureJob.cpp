// CapturePage is the whole capture, one named step a line; the steps follow it in
// the order it takes them.
#include "capture/CaptureJob.h"

#include "capture/Limits.h"
#include "capture/Renderer.h"
#include "common/CommandLine.h"
#include "common/DeviceScale.h"
#include "common/Errors.h"
#include "common/IntText.h"
#include "common/PictureFormat.h"
#include "common/ScriptsSetting.h"
#include "common/Interrupt.h"
#include "common/Machine.h"
#include "common/ShortAddress.h"
#include "common/Trace.h"
#include "image/Bmp.h"
#include "image/Jpeg.h"
#include "image/MakePictureWriter.h"
#include "image/PageImage.h"
#include "image/PictureWriter.h"

#include <QCoreApplication>
#include <QSize>
#include <QTimer>
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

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

// The picture of a page of size CSS pixels: DeviceScale() device pixels a CSS pixel.
// One that rounds to nothing, or past what a picture's sides can count, fails.
QSize PictureSize(QSize size) {
    const int64_t width = DevicePixels(size.width()), height = DevicePixels(size.height());
    if (width > 0 && height > 0 && width <= INT32_MAX && height <= INT32_MAX)
        return QSize(int(width), int(height));
    throw ERangeError("The page is " + std::to_string(size.width()) + " x " + std::to_string(size.height()) +
                      " pixels, which at scale " + DeviceScaleText() + " make a picture of " +
                      std::to_string(width) + " x " + std::to_string(height) +
                      (width > 0 && height > 0 ? ", more than a picture can hold" : ", no picture at all"));
}

// The surface is whitened at once, so a picture larger than free memory would not
// fail cleanly later: it would bring the out-of-memory killer. A picture written as
// its bands arrive needs a surface of `rows` rows only.
void CheckPictureMemory(int32_t width, int32_t height, int32_t rows, int bitsPerPixel) {
    const uint64_t needed = image::BmpStride(width, bitsPerPixel) * uint64_t(rows);
    const uint64_t available = AvailableMemory();
    if (available != 0 && needed > available)
        throw EOutOfResources("The page is " + std::to_string(width) + " x " + std::to_string(height) +
                              " pixels; that picture needs " + std::to_string(needed >> 20) +
                              " MB of memory, and only " + std::to_string(available >> 20) + " MB are free");
}

// A load that never ends is stopped at stopAt, as the Stop button does, and the job
// goes on with what has arrived; when not even the stop brings the document, its
// grace ends the wait.
class LoadLimit {
public:
    LoadLimit(Deadline stopAt, milliseconds grace, std::function<void()> stop) {
        timer_.setSingleShot(true);
        QObject::connect(&timer_, &QTimer::timeout, [this, grace, stop = std::move(stop)] {
            if (stopped_) {
                over_ = true;
                return;
            }
            stopped_ = true;
            stop();
            timer_.start(grace);
        });
        timer_.start(stopAt.RemainingMs());
    }
    bool Over() const { return over_; }

private:
    QTimer timer_;
    bool stopped_ = false;
    bool over_ = false;
};

}  // namespace

CaptureJob::CaptureJob(Renderer& renderer, QTimer& timer2, CaptureHost& host, int bitsPerPixel,
                       JobLimits limits, QObject* parent)
    : QObject(parent), renderer_(renderer), timer2_(timer2), host_(host), bitsPerPixel_(bitsPerPixel),
      limits_(limits), start_(StartViewport()) {
    timer2_.setSingleShot(false);
    timer2_.setTimerType(Qt::PreciseTimer);  // a delay of 3 s is 3 s, not 2.85
    connect(&timer2_, &QTimer::timeout, this, &CaptureJob::Timer2Timer);
    connect(&renderer_, &Renderer::DocumentComplete, this, &CaptureJob::WB1DocumentComplete);
}

void CaptureJob::CapturePage(const QString& url, const std::string& fileName, int32_t delaySeconds) {
    stoppedNotice_.clear();
    facts_ = {};
    format_ = FileFormat(fileName);
    CheckRequest(delaySeconds);
    image::PageImage image;
    const Deadline loading = Deadline::In(limits_.load + limits_.stopGrace + limits::kCall);
    Load(url, loading);
    WaitForDocument(loading);
    WaitOutDelay(delaySeconds);
    FollowNavigation(loading);
    // From here to the last row drawn the page stands still at one moment.
    const Deadline picture = Deadline::In(limits_.picture);
    const HeldPage held = HoldPage(picture);
    const QSize page = Measure(picture);  // in CSS pixels; the picture's are the scale's
    SizePicture(image, page);
    // The file is written band by band as the page is drawn; it takes the output's
    // name only once complete.
    std::unique_ptr<image::PictureWriter> writer =
        image::MakePictureWriter(format_, fileName, image.Width(), image.Height());
    if (wrap_)
        writer = wrap_(std::move(writer), image.Width(), image.Height());
    DrawBands(image, *writer, page, picture);
    Write(image, *writer);
    if (!stoppedNotice_.isEmpty())
        host_.Notice(std::exchange(stoppedNotice_, {}));
    for (const QString& notice : renderer_.PageNotices())
        host_.Notice(notice);
    // Drawn as the browser shows it, but likely not the page that was meant.
    if (const DocumentFacts& document = facts_.document; document.status >= 400)
        host_.Notice(QStringLiteral("the server answered %1 %2").arg(document.status).arg(document.statusText).trimmed());
}

// Input that cannot be used fails before anything is loaded.
void CaptureJob::CheckRequest(int32_t delaySeconds) {
    CheckDelay(delaySeconds, std::to_string(delaySeconds));
    if (const SizeChoice choice = host_.ReadSizeChoice(); choice.manual) {
        const int32_t width = ManualSize(choice.width, "width");
        PictureSize(QSize(width, ManualSize(choice.height, "height")));
    }
}

void CaptureJob::Load(const QString& url, Deadline deadline) {
    loadStop_ = Deadline::In(limits_.load);
    renderer_.NewCapture();
    renderer_.SetViewport(start_.width, start_.height, deadline);
    Trace("viewport set");
    renderer_.Navigate(url, deadline);
    loading_ = QStringLiteral("loading %1").arg(QString::fromStdString(ShortAddress(url.toStdString())));
    host_.Progress(loading_);
}

// The wait ends when LoadedHTML holds a document's root markup, when the load was
// stopped and its grace ran out, or when the run is ending (the application quits,
// a signal, the renderer failed); only the last two are errors.
void CaptureJob::WaitForDocument(Deadline deadline) {
    LoadedHTML.clear();
    bool stopped = false;
    const LoadLimit limit(loadStop_, limits_.stopGrace, [this, &stopped] {
        stopped = true;
        renderer_.StopLoading();
    });
    QTimer tick;
    TickLoadSeconds(tick, loading_);
    while (LoadedHTML.isEmpty()) {
        documentCompleted_ = false;
        WaitUntil([&] { return documentCompleted_ || limit.Over(); });
        if (!documentCompleted_)
            break;
        // Read here, once the nested wait is over, not inside the completion handler.
        // A document without a root element yet is not the page: wait for the next.
        LoadedHTML = renderer_.RootMarkup(deadline);
        facts_.document = renderer_.Document();
    }
    ThrowIfStopped();
    // Told with the picture: a stopped page that then fails says why alone.
    if (stopped)
        stoppedNotice_ = QStringLiteral("The page had not finished loading after %1 seconds; "
                                        "it was stopped and is captured as far as it came.")
                             .arg(double(limits_.load.count()) / 1000.0);
    Trace("document complete");
    WaitForScripts(deadline);
}

// With page scripts on, what they do once the document is in is waited for too,
// within the load's limit: until no request of the page or its frames has been in
// flight for a while, and the awaited selector matches. A document they move on to
// meanwhile is the page from then on.
void CaptureJob::WaitForScripts(Deadline deadline) {
    if (!PageScriptsOn())
        return;
    const Deadline::Clock::time_point from = Deadline::Clock::now();
    QTimer limit;  // its event alone ends the wait at the limit
    limit.setSingleShot(true);
    limit.start(loadStop_.RemainingMs());
    QTimer tick;
    TickLoadSeconds(tick, QStringLiteral("waiting for the page's scripts"));
    Settling settling;
    const auto settled = [&] {
        settling = renderer_.Settle(from);
        // Past the limit the selector is still asked once.
        if (loadStop_.Passed())
            return settling.answered;
        return !renderer_.Navigating() && settling.quiet && settling.found;
    };
    for (;;) {
        documentCompleted_ = false;
        WaitUntil([&] { return documentCompleted_ || settled(); });
        ThrowIfStopped();
        if (!documentCompleted_)
            break;
        LoadedHTML = renderer_.RootMarkup(deadline);
        facts_.document = renderer_.Document();
    }
    if (!settling.found)
        throw ELoadError(QStringLiteral("Cannot load %1: nothing matched '%2' within %3 s")
                             .arg(QString::fromStdString(ShortAddress(facts_.document.url.toStdString())),
                                  QString::fromStdString(AwaitedSelector()))
                             .arg(WholeSeconds(limits_.load))
                             .toStdString());
    if (!settling.quiet && stoppedNotice_.isEmpty())
        stoppedNotice_ = QStringLiteral("The page's requests had not gone quiet after %1 seconds; "
                                        "it is captured as it stood.")
                             .arg(double(limits_.load.count()) / 1000.0);
    Trace("scripts settled");
}

// A slow page shows its seconds against the load's limit, so a wait is seen to move.
void CaptureJob::TickLoadSeconds(QTimer& tick, const QString& what) {
    connect(&tick, &QTimer::timeout, this, [this, what] {
        const long waited = std::lround(std::chrono::duration<double>(limits_.load - loadStop_.Remaining()).count());
        host_.Progress(QStringLiteral("%1 (%2 s of %3)").arg(what).arg(waited).arg(WholeSeconds(limits_.load)));
    });
    tick.setTimerType(Qt::PreciseTimer);
    tick.start(1000);
}

// Only records the completion: the wait decides what follows.
void CaptureJob::WB1DocumentComplete() { documentCompleted_ = true; }

void CaptureJob::WaitOutDelay(int32_t delaySeconds) {
    DelayElapsed = false;
    timer2_.setInterval(delaySeconds * 1000);
    if (delaySeconds == 0) {
        timer2_.stop();
        return;
    }
    timer2_.start();
    int left = delaySeconds;
    const auto say = [&] { host_.Progress(QStringLiteral("waiting out the delay: %1 s left").arg(left)); };
    QTimer tick;
    connect(&tick, &QTimer::timeout, this, [&] {
        left = std::max(left - 1, 0);
        say();
    });
    say();
    tick.start(1000);
    WaitUntil([] { return DelayElapsed; });
    ThrowIfStopped();
}

// A navigation that the page began by now (a refresh during the delay) is followed
// as a redirect is, within what is left of the load's limit; from the hold on the
// page keeps its document.
void CaptureJob::FollowNavigation(Deadline deadline) {
    while (renderer_.Navigating() && !loadStop_.Passed()) {
        host_.Progress(QStringLiteral("loading the page it moves on to"));
        WaitForDocument(deadline);
    }
}

void CaptureJob::Timer2Timer() {
    timer2_.stop();
    DelayElapsed = true;
}

HeldPage CaptureJob::HoldPage(Deadline deadline) {
    host_.Progress(QStringLiteral("measuring the page"));
    HeldPage held = renderer_.Hold(deadline);
    renderer_.Prepare(deadline);
    if (renderer_.FontsMissing())
        host_.Notice(QStringLiteral("No font is usable here: the page's text is left out of its picture "
                                    "(a font package such as fonts-dejavu-core gives one)."));
    Trace("page held");
    return held;
}

QSize CaptureJob::Measure(Deadline deadline) {
    if (const SizeChoice choice = host_.ReadSizeChoice(); choice.manual) {
        renderer_.PageExtent(deadline);  // a page that cannot be measured fails in either mode
        const QSize size(ManualSize(choice.width, "width"), ManualSize(choice.height, "height"));
        renderer_.SetViewport(size.width(), size.height(), deadline);
        return size;
    }
    const QSize size = MeasureWholePage(deadline);
    if (size.width() <= 0 || size.height() <= 0)
        throw ERangeError("The page has no size to capture");
    return size;
}

QSize CaptureJob::MeasureWholePage(Deadline deadline) {
    // Widen the viewport to the page's width while its layout height stays a
    // screen's, so elements sized to the screen keep their size; the picture then
    // takes the page's full height by capturing beyond the viewport.
    QSize size = renderer_.PageExtent(deadline);
    for (int round = 0; round < kMeasureRounds; ++round) {
        renderer_.SetViewport(size.width(), start_.height, deadline);
        const QSize again = renderer_.PageExtent(deadline);
        if (again == size)
            break;
        size = again;
    }
    return size;
}

// A picture that cannot be written or held fails before its file is touched.
void CaptureJob::SizePicture(image::PageImage& image, QSize page) {
    Trace("measured and resized");
    const QSize size = PictureSize(page);
    // A PNG's surface holds one band, known once the bands are planned (DrawBands).
    if (format_ == PictureFormat::Bmp) {
        image::CheckPictureSize(size.width(), size.height(), bitsPerPixel_);
        CheckPictureMemory(size.width(), size.height(), size.height(), bitsPerPixel_);
    }
    if (format_ == PictureFormat::Jpeg)
        image::CheckJpegSize(size.width(), size.height());
    image.SetWidth(size.width());
    image.SetHeight(size.height());
    facts_.size = size;
}

void CaptureJob::DrawBands(image::PageImage& image, image::PictureWriter& writer, QSize page, Deadline deadline) {
    const int height = image.Height();
    host_.Progress(QStringLiteral("drawing %1 x %2 pixels").arg(image.Width()).arg(height));
    try {
        const std::unique_ptr<BandSequence> bands = renderer_.Draw(page.width(), page.height(), deadline);
        // A PNG or a JPEG is written top down as the bands arrive, so its surface holds
        // one band at a time: a page past the BMP's 4 GB needs no more memory than a band.
        const bool banded = format_ != PictureFormat::Bmp;
        if (banded)
            CheckPictureMemory(image.Width(), height, bands->BandRows(), Depth());
        // Made while the browser draws the first band.
        image::PixelSurface& surface =
            banded ? *image.BandCanvas(Depth(), bands->BandRows()) : *image.Canvas(Depth());
        Trace("surface made");
        for (int done = 1, next = 0;; ++done) {
            if (banded && next != 0)
                surface.MoveTo(next);
            const std::optional<Band> band = bands->Next(surface);
            if (!band)
                break;
            next = band->top + band->rows;
            writer.WriteRows(surface, band->top, band->rows);
            Trace("band written");
            host_.Progress(QStringLiteral("drawing band %1 of %2: %3 of %4 rows")
                               .arg(done)
                               .arg(bands->Count())
                               .arg(band->top + band->rows)
                               .arg(height));
        }
    } catch (const ERendererError&) {
        // The renderer's own account of a crash says more than the failed call.
        renderer_.ThrowIfFailed();
        throw;
    }
}

void CaptureJob::Write(image::PageImage& image, image::PictureWriter& writer) {
    // A document that failed while it was drawn (its connection reset, its body
    // cut short) is no picture of the page: hear the renderer's news first.
    renderer_.CatchUp();
    ThrowIfStopped();
    writer.Commit(*image.Surface());
    Trace("file written");
}

// A PNG or a JPEG holds every colour the browser draws, whatever the display's depth.
int CaptureJob::Depth() const { return format_ == PictureFormat::Bmp ? bitsPerPixel_ : 32; }

template <typename Done>
void CaptureJob::WaitUntil(Done done) {
    // Blocks in the event loop until something arrives: a waiting job uses no processor.
    while (!done() && !host_.Terminating() && !InterruptSignal() && !renderer_.Failed())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

void CaptureJob::ThrowIfStopped() {
    ThrowIfInterrupted();
    renderer_.ThrowIfFailed();
}

}  // namespace tarvelo::capture

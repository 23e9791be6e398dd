#include "browser/ChromiumRenderer.h"

#include "browser/Bands.h"
#include "browser/ChromiumProcess.h"
#include "browser/DevToolsConnection.h"
#include "browser/Screenshot.h"
#include "capture/Limits.h"
#include "common/Errors.h"
#include "common/OnExit.h"
#include "common/Trace.h"
#include "image/PixelSurface.h"

#include <QCoreApplication>
#include <QImage>
#include <QTimer>
#include <QJsonArray>
#include <algorithm>
#include <cmath>

namespace tarvelo::browser {
namespace {

namespace limits = capture::limits;

QString Str(const char* text) { return QString::fromLatin1(text); }

}  // namespace

std::unique_ptr<ChromiumProcess> ChromiumRenderer::StartBrowser() {
    Trace("browser start");
    try {
        return std::make_unique<ChromiumProcess>();
    } catch (const Exception&) {
        // The renderer tries again and reports the failure at its first operation.
        return nullptr;
    }
}

// A renderer takes over a started browser at once; otherwise the browser starts at
// the first use, so that a run that only shows the usage message starts none.
ChromiumRenderer::ChromiumRenderer(std::unique_ptr<ChromiumProcess> started, QObject* parent)
    : capture::Renderer(parent), started_(std::move(started)) {
    if (started_)
        Launch();
}

ChromiumRenderer::~ChromiumRenderer() { Close(); }

void ChromiumRenderer::Launch() {
    launchError_.clear();
    sessionId_.clear();
    try {
        if (started_) {
            process_ = std::move(started_);
        } else {
            Trace("browser start");
            process_ = std::make_unique<ChromiumProcess>();
        }
        connection_ = std::make_unique<DevToolsConnection>(process_->TakeReadFd(), process_->TakeWriteFd());
        connect(connection_.get(), &DevToolsConnection::Event, this, &ChromiumRenderer::OnEvent);
    } catch (const Exception& error) {
        launchError_ = QString::fromStdString(error.what());
        connection_.reset();
        process_.reset();
    }
}

void ChromiumRenderer::Close() {
    if (process_)
        process_->Stop();
    connection_.reset();
    process_.reset();
    sessionId_.clear();
    Trace("browser closed");
}

void ChromiumRenderer::EnsureReady() {
    // A browser that died during an earlier capture is replaced for the next one.
    if (connection_ && connection_->Failed() && loadError_.isEmpty()) {
        Close();
        Launch();
    } else if (!connection_ && launchError_.isEmpty()) {
        Launch();
    }
    if (!launchError_.isEmpty())
        throw ERendererError(launchError_.toStdString());
    if (!sessionId_.isEmpty())
        return;
    try {
        Trace("asking the browser");
        const QJsonObject targets = connection_->Call(Str("Target.getTargets"), {}, {}, WaitMs(int(limits::kStart.count())));
        Trace("browser answers");
        QString targetId;
        for (const QJsonValue& info : targets.value(Str("targetInfos")).toArray()) {
            if (info.toObject().value(Str("type")).toString() == Str("page")) {
                targetId = info.toObject().value(Str("targetId")).toString();
                break;
            }
        }
        if (targetId.isEmpty())
            targetId = connection_->Call(Str("Target.createTarget"), {{Str("url"), Str("about:blank")}}, {},
                                         WaitMs(int(limits::kCall.count())))
                           .value(Str("targetId"))
                           .toString();
        const QJsonObject attached = connection_->Call(
            Str("Target.attachToTarget"), {{Str("targetId"), targetId}, {Str("flatten"), true}}, {},
            WaitMs(int(limits::kCall.count())));
        sessionId_ = attached.value(Str("sessionId")).toString();
        // Independent set-up calls go out together: one round trip instead of six.
        const qint64 frameTree = connection_->Request(Str("Page.getFrameTree"), {}, sessionId_);
        const std::pair<qint64, const char*> setup[] = {
            {connection_->Request(Str("Page.enable"), {}, sessionId_), "Page.enable"},
            {connection_->Request(Str("Inspector.enable"), {}, sessionId_), "Inspector.enable"},
            // The switch already keeps scripts off in every frame; this is a second guard.
            {connection_->Request(Str("Emulation.setScriptExecutionDisabled"), {{Str("value"), true}}, sessionId_),
             "Emulation.setScriptExecutionDisabled"},
            {connection_->Request(Str("Emulation.setScrollbarsHidden"), {{Str("hidden"), true}}, sessionId_),
             "Emulation.setScrollbarsHidden"},
            {connection_->Request(Str("Browser.setDownloadBehavior"), {{Str("behavior"), Str("deny")}}),
             "Browser.setDownloadBehavior"},
            // To hear when the document's own request fails after it started. No
            // response bodies are kept for the inspector.
            {connection_->Request(Str("Network.enable"),
                                  {{Str("maxTotalBufferSize"), 0}, {Str("maxResourceBufferSize"), 0}}, sessionId_),
             "Network.enable"},
        };
        mainFrameId_ = Answer(frameTree, Str("Page.getFrameTree"))
                           .value(Str("frameTree")).toObject()
                           .value(Str("frame")).toObject()
                           .value(Str("id")).toString();
        for (const auto& [id, method] : setup)
            Answer(id, Str(method));
        Trace("page attached");
    } catch (const ERendererError& error) {
        sessionId_.clear();
        QString message = QString::fromStdString(error.what());
        const QString log = QString::fromStdString(process_->LogTail()).trimmed();
        if (connection_->Failed() && !log.isEmpty())
            message += Str("\nThe browser said:\n") + log;
        throw ERendererError(QStringLiteral("Cannot start the web renderer: %1").arg(message).toStdString());
    }
}

int ChromiumRenderer::WaitMs(int limit) const {
    if (JobDeadline().Passed())
        throw ERendererError("The capture did not finish in the time it has");
    return JobDeadline().Within(limit).RemainingMs();
}

QJsonObject ChromiumRenderer::PageCall(const QString& method, const QJsonObject& params) {
    return connection_->Call(method, params, sessionId_, WaitMs(int(limits::kCall.count())));
}

QJsonObject ChromiumRenderer::Answer(qint64 id, const QString& method) {
    return connection_->Await(id, method, WaitMs(int(limits::kCall.count())));
}

void ChromiumRenderer::AwaitCrashReport() {
    // A browser that dies fails the call in flight first ("Internal error", a broken
    // pipe); its crash report, which says more, follows a moment later.
    QTimer grace;
    grace.setSingleShot(true);
    grace.start(limits::kCrashGrace);
    while (grace.isActive() && Failure().isEmpty())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

QString ChromiumRenderer::Failure() const {
    if (!loadError_.isEmpty())
        return loadError_;
    if (!launchError_.isEmpty())
        return launchError_;
    return connection_ ? connection_->Failure() : QString();
}

void ChromiumRenderer::Navigate(const QString& url) {
    loadError_.clear();
    EnsureReady();
    committed_ = false;
    stopped_ = false;
    documentRequest_.clear();
    const qint64 navigation = ++navigation_;
    connection_->Send(Str("Page.navigate"), {{Str("url"), url}}, sessionId_,
                      [this, navigation, url](const QJsonObject& result, const QString& error) {
                          OnNavigated(navigation, url, result, error);
                      });
}

void ChromiumRenderer::OnNavigated(qint64 navigation, const QString& url, const QJsonObject& result,
                                   const QString& error) {
    if (navigation != navigation_)
        return;
    QString reason = error;
    if (reason.isEmpty() && result.value(Str("isDownload")).toBool())
        reason = Str("the address is a download, not a page");
    if (reason.isEmpty())
        reason = result.value(Str("errorText")).toString();
    if (!reason.isEmpty()) {
        if (connection_ && connection_->Failed())
            return;  // the connection's failure says more
        loadError_ = QStringLiteral("Cannot load %1: %2").arg(url, reason);
        return;
    }
    committed_ = true;
    // A navigation's request id is its loader id.
    documentRequest_ = result.value(Str("loaderId")).toString();
    documentUrl_ = url;
    // A move within the document (an address that differs only after '#') loads
    // nothing new: the document there is complete already.
    if (result.value(Str("loaderId")).toString().isEmpty())
        emit DocumentComplete();
}

void ChromiumRenderer::OnEvent(const QString& method, const QJsonObject& params, const QString& sessionId) {
    if (sessionId != sessionId_)
        return;
    if (method == Str("Page.frameStoppedLoading")) {
        // Only the top document's stop counts, and only once its new document is in:
        // a late stop of the page before must not end the wait.
        if (committed_ && params.value(Str("frameId")).toString() == mainFrameId_)
            emit DocumentComplete();
    } else if (method == Str("Network.loadingFailed")) {
        // The document came in part only (a reset connection, a body shorter than
        // announced): the page as it stands is not the page. A stop we asked for
        // ends it too, and is no failure.
        if (!committed_ || stopped_ || documentRequest_.isEmpty() ||
            params.value(Str("requestId")).toString() != documentRequest_ || !loadError_.isEmpty())
            return;
        loadError_ = QStringLiteral("Cannot load %1: %2")
                         .arg(documentUrl_, params.value(Str("errorText")).toString());
    } else if (method == Str("Target.detachedFromTarget") || method == Str("Inspector.detached")) {
        connection_->Fail(Str("The web renderer closed the page unexpectedly"));
    }
}

void ChromiumRenderer::StopLoading() {
    if (sessionId_.isEmpty() || !connection_ || connection_->Failed())
        return;
    stopped_ = true;
    connection_->Send(Str("Page.stopLoading"), {}, sessionId_, [](const QJsonObject&, const QString&) {});
}

QString ChromiumRenderer::RootMarkup() {
    EnsureReady();
    const QJsonObject reply = PageCall(
        Str("Runtime.evaluate"),
        {{Str("expression"), Str("document.documentElement ? document.documentElement.outerHTML : ''")},
         {Str("returnByValue"), true}});
    if (reply.contains(Str("exceptionDetails")))
        throw ERendererError("The web renderer cannot read the document's markup");
    return reply.value(Str("result")).toObject().value(Str("value")).toString();
}

QSize ChromiumRenderer::PageExtent() {
    EnsureReady();
    const QJsonObject size = PageCall(Str("Page.getLayoutMetrics")).value(Str("cssContentSize")).toObject();
    const double width = std::ceil(size.value(Str("width")).toDouble(-1));
    const double height = std::ceil(size.value(Str("height")).toDouble(-1));
    if (width < 0 || height < 0 || width > 2147483647.0 || height > 2147483647.0)
        throw ERendererError("The web renderer cannot measure the page");
    return QSize(int(width), int(height));
}

void ChromiumRenderer::SetViewport(int width, int height) {
    EnsureReady();
    PageCall(Str("Emulation.setDeviceMetricsOverride"),
             {{Str("width"), width}, {Str("height"), height}, {Str("deviceScaleFactor"), 1},
              {Str("mobile"), false}});
    layoutHeight_ = height;
}

bool ChromiumRenderer::ShowRows(int width, int rows) {
    try {
        PageCall(Str("Emulation.setDeviceMetricsOverride"),
                 {{Str("width"), width}, {Str("height"), layoutHeight_}, {Str("deviceScaleFactor"), 1},
                  {Str("mobile"), false}, {Str("dontSetVisibleSize"), true}});
        PageCall(Str("Emulation.setVisibleSize"), {{Str("width"), width}, {Str("height"), rows}});
        return true;
    } catch (const ERendererError&) {
        if (connection_->Failed())
            throw;
        // A browser without the call: each band is then captured beyond the viewport.
        SetViewport(width, layoutHeight_);
        return false;
    }
}

// Sections with content-visibility: auto are laid out as empty placeholders until
// they near the viewport, and images that decode asynchronously stay blank until
// they are decoded for the screen; a reader scrolling through the page sees both.
// hidden and until-found sections stay hidden, as they do for that reader.
constexpr const char* kRevealScript = R"js((() => {
  for (const e of document.querySelectorAll('*'))
    if (e.style && getComputedStyle(e).contentVisibility === 'auto')
      e.style.setProperty('content-visibility', 'visible', 'important');
  return Promise.all(Array.from(document.images,
    i => i.complete && i.naturalWidth ? i.decode().catch(() => 0) : 0))
  // An animation that has not started yet would be held before its start, as if it
  // had none: wait until each has.
  .then(() => Promise.all(document.getAnimations().map(a => a.ready.catch(() => 0)))).then(() => 0);
})())js";

// Media keep playing, so their controls look as they did, but their time stands
// still; the list of what was stopped comes back for Release.
constexpr const char* kStopMediaScript = R"js(Array.from(document.querySelectorAll('video, audio'), m => {
  const rate = m.playbackRate;
  m.playbackRate = 0;
  return [m, rate];
}))js";
constexpr const char* kRestartMediaScript = "function() { for (const [m, rate] of this) m.playbackRate = rate; }";

void ChromiumRenderer::Hold() {
    EnsureReady();
    // No element is drawn in its :hover state: the pointer leaves the page (the
    // headless shell acts as if it rested on the top-left corner).
    const qint64 pointer = connection_->Request(
        Str("Input.dispatchMouseEvent"), {{Str("type"), Str("mouseMoved")}, {Str("x"), -1}, {Str("y"), -1}},
        sessionId_);
    // A page that cannot be prepared (a plain XML tree) is drawn as it is.
    const qint64 reveal = connection_->Request(
        Str("Runtime.evaluate"),
        {{Str("expression"), Str(kRevealScript)}, {Str("awaitPromise"), true}, {Str("returnByValue"), true}},
        sessionId_);
    Answer(pointer, Str("Input.dispatchMouseEvent"));
    Answer(reveal, Str("Runtime.evaluate"));
    // CSS animations and transitions, and those that start later, stand still at
    // the moment they have reached. Sent together; the page takes them in order.
    const std::pair<qint64, const char*> calls[] = {
        {connection_->Request(Str("Animation.enable"), {}, sessionId_), "Animation.enable"},
        {connection_->Request(Str("Animation.setPlaybackRate"), {{Str("playbackRate"), 0}}, sessionId_),
         "Animation.setPlaybackRate"},
    };
    const qint64 media = connection_->Request(Str("Runtime.evaluate"), {{Str("expression"), Str(kStopMediaScript)}},
                                              sessionId_);
    for (const auto& [id, method] : calls)
        Answer(id, Str(method));
    heldMedia_ = Answer(media, Str("Runtime.evaluate"))
                     .value(Str("result")).toObject()
                     .value(Str("objectId")).toString();
}

void ChromiumRenderer::Release() {
    if (sessionId_.isEmpty() || !connection_ || connection_->Failed())
        return;
    try {
        std::vector<std::pair<qint64, const char*>> calls = {
            {connection_->Request(Str("Animation.setPlaybackRate"), {{Str("playbackRate"), 1}}, sessionId_),
             "Animation.setPlaybackRate"},
            {connection_->Request(Str("Animation.disable"), {}, sessionId_), "Animation.disable"},
        };
        if (!heldMedia_.isEmpty()) {
            calls.emplace_back(connection_->Request(Str("Runtime.callFunctionOn"),
                                                    {{Str("objectId"), heldMedia_},
                                                     {Str("functionDeclaration"), Str(kRestartMediaScript)}},
                                                    sessionId_),
                               "Runtime.callFunctionOn");
            calls.emplace_back(connection_->Request(Str("Runtime.releaseObject"), {{Str("objectId"), heldMedia_}},
                                                    sessionId_),
                               "Runtime.releaseObject");
        }
        for (const auto& [id, method] : calls)
            Answer(id, Str(method));
    } catch (const Exception&) {
        // The picture is complete; a page that cannot go on is left to the next load.
    }
    heldMedia_.clear();
}

void ChromiumRenderer::Draw(int width, int height,
                            const std::function<image::PixelSurface&()>& canvas,
                            const std::function<void(int top, int count)>& rowsDone) {
    EnsureReady();
    const int bandRows = int(std::clamp<qint64>(kBandPixels / std::max(width, 1), 1, kBandRows));
    std::vector<std::pair<int, int>> bands;  // top, rows
    for (int top = 0; top < height; top += bandRows)
        bands.emplace_back(top, std::min(bandRows, height - top));
    // The page keeps its layout viewport (100vh stays a screen's height) while the
    // view the browser draws is made a band's rows tall, and the main frame paints
    // all of the page (mainFrameClipsContent=false): every band is then drawn from
    // the one layout. Capturing beyond the viewport lays the whole page out again
    // for each band, which costs seconds a band on long, complex pages.
    const bool tallView = ShowRows(width, bands.front().second);
    // Bands are captured one after the other (each moves the view), but the next
    // band is asked for before this one is decoded, so the browser draws while
    // Tarvelo decodes, copies and writes.
    auto request = [&](const std::pair<int, int>& band) -> qint64 {
        return connection_->RequestRaw(
            Str("Page.captureScreenshot"),
            {{Str("format"), Str("png")},
             {Str("optimizeForSpeed"), true},
             {Str("captureBeyondViewport"), !tallView},
             {Str("fromSurface"), true},
             {Str("clip"), QJsonObject{{Str("x"), 0}, {Str("y"), band.first}, {Str("width"), width},
                                       {Str("height"), band.second}, {Str("scale"), 1}}}},
            sessionId_);
    };
    try {
        DrawBands(bands, request, canvas, rowsDone);
    } catch (const ERendererError&) {
        AwaitCrashReport();
        throw;
    }
    if (tallView)
        SetViewport(width, layoutHeight_);
}

void ChromiumRenderer::DrawBands(const std::vector<std::pair<int, int>>& bands,
                                 const std::function<qint64(const std::pair<int, int>&)>& request,
                                 const std::function<image::PixelSurface&()>& canvas,
                                 const std::function<void(int top, int count)>& rowsDone) {
    qint64 pending = request(bands.front());
    // A band asked for but not awaited (decoding or writing the one before failed)
    // must not keep its reply, which can be 100 MB, for as long as the browser lives.
    const OnExit unclaimed([&] {
        if (pending >= 0)
            connection_->Forget(pending);
    });
    image::PixelSurface& surface = canvas();
    Trace("surface made");
    BandScratch scratch;
    for (size_t i = 0; i < bands.size(); ++i) {
        const int waitMs = WaitMs(int(limits::kBand.count()));
        // Await removes the call from the registry however it ends.
        QByteArray reply = connection_->AwaitRaw(std::exchange(pending, -1), Str("Page.captureScreenshot"), waitMs);
        if (i + 1 < bands.size())
            pending = request(bands[i + 1]);
        Trace("band captured and transferred");
        const auto [top, rows] = bands[i];
        DecodeScreenshotBand(reply, top, rows, surface, scratch);
        Trace("band decoded");
        rowsDone(top, rows);
        Trace("band written");
    }
}

}  // namespace tarvelo::browser

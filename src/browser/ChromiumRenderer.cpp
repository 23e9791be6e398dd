#include "browser/ChromiumRenderer.h"

#include "browser/ChromiumBands.h"
#include "browser/ChromiumProcess.h"
#include "browser/DevToolsConnection.h"
#include "browser/LivenessProbe.h"
#include "browser/LoadReasons.h"
#include "browser/NavigationTracker.h"
#include "browser/PageFrames.h"
#include "browser/PageScripts.h"
#include "browser/Str.h"
#include "capture/Limits.h"
#include "common/Errors.h"
#include "common/Trace.h"
#include "image/PixelSurface.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QJsonArray>
#include <QPointer>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

namespace tarvelo::browser {
namespace {

namespace limits = capture::limits;


Deadline Within(Deadline deadline, std::chrono::milliseconds limit) {
    return ChromiumRenderer::CallDeadline(deadline, limit);
}

}  // namespace

Deadline ChromiumRenderer::CallDeadline(Deadline deadline, std::chrono::milliseconds limit) {
    if (deadline.Passed())
        throw ERendererError("The capture did not finish in the time it has");
    return deadline.Within(limit);
}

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
ChromiumRenderer::ChromiumRenderer(std::unique_ptr<BrowserProcess> started, Launcher launch,
                                   capture::RendererLimits limits, QObject* parent)
    : capture::Renderer(parent),
      limits_(limits),
      launch_(std::move(launch)),
      started_(std::move(started)),
      tracker_({.complete = [this] { emit DocumentComplete(); }, .block = [this] { FailDocumentRequests(); }}) {
    if (!launch_)
        launch_ = [] { return std::make_unique<ChromiumProcess>(); };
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
            process_ = launch_();
        }
        connection_ = std::make_unique<DevToolsConnection>(process_->TakeReadFd(), process_->TakeWriteFd());
        connection_->SetSilenceLimit(limits_.silence);
        frames_ = std::make_unique<PageFrames>(*connection_);
        connection_->SetEventTap([frames = frames_.get(), connection = connection_.get()](
                                     const QString& method, const QJsonObject& params, const QString& session) {
            // A document request while navigations are blocked is failed at once, also
            // in the middle of a step: it waits for nobody's event loop.
            if (method == Str("Fetch.requestPaused"))
                connection->Send(Str("Fetch.failRequest"),
                                 {{Str("requestId"), params.value(Str("requestId"))}, {Str("errorReason"), Str("Aborted")}},
                                 session, [](const QJsonObject&, const QString&) {});
            frames->OnArrival(method, params, session);
        });
        probe_ = std::make_unique<LivenessProbe>(*connection_, limits_);
        probe_->WatchGroup(process_->Group());
        connect(connection_.get(), &DevToolsConnection::Event, this, &ChromiumRenderer::OnEvent);
    } catch (const Exception& error) {
        launchError_ = QString::fromStdString(error.what());
        probe_.reset();
        connection_.reset();
        process_.reset();
    }
}

void ChromiumRenderer::Close() {
    if (process_)
        process_->Stop();
    worlds_.clear();
    probe_.reset();       // it asks through the connection
    connection_.reset();  // before the frames: its tap tells them
    frames_.reset();
    process_.reset();
    sessionId_.clear();
    contextId_.clear();
    held_ = false;
    Trace("browser closed");
}

void ChromiumRenderer::FreshPage() {
    freshPages_ = true;
    const QString context = std::exchange(contextId_, {});
    // Cleared first: the page's detachment that follows is no failure.
    sessionId_.clear();
    worlds_.clear();
    held_ = false;
    tracker_.Unblock();
    if (context.isEmpty() || !connection_ || connection_->Failed())
        return;
    try {
        connection_->Call(Str("Target.disposeBrowserContext"), {{Str("browserContextId"), context}}, {},
                          Deadline::In(limits::kCall));
    } catch (const Exception&) {
        // A browser that cannot let a page go is no browser for the next: a new one starts.
        Close();
    }
}

void ChromiumRenderer::EnsureReady(Deadline deadline) {
    // A browser that died during an earlier capture is replaced for the next one,
    // also when that capture's load had failed before.
    if (connection_ && connection_->Failed()) {
        Close();
        Launch();
    } else if (!connection_ && launchError_.isEmpty()) {
        Launch();
    }
    if (!launchError_.isEmpty())
        throw EStartError(launchError_.toStdString());
    if (sessionId_.isEmpty())
        Attach(deadline);
}

void ChromiumRenderer::Attach(Deadline deadline) {
    try {
        Trace("asking the browser");
        const QJsonObject targets =
            connection_->Call(Str("Target.getTargets"), {}, {}, Within(deadline, limits::kStart));
        Trace("browser answers");
        QString targetId;
        QJsonObject newTarget{{Str("url"), Str("about:blank")}};
        if (freshPages_) {
            contextId_ = connection_->Call(Str("Target.createBrowserContext"), {{Str("disposeOnDetach"), true}}, {},
                                           Within(deadline, limits::kCall))
                             .value(Str("browserContextId"))
                             .toString();
            newTarget.insert(Str("browserContextId"), contextId_);
        } else {
            for (const QJsonValue& info : targets.value(Str("targetInfos")).toArray()) {
                if (info.toObject().value(Str("type")).toString() == Str("page")) {
                    targetId = info.toObject().value(Str("targetId")).toString();
                    break;
                }
            }
        }
        if (targetId.isEmpty())
            targetId = connection_->Call(Str("Target.createTarget"), newTarget, {}, Within(deadline, limits::kCall))
                           .value(Str("targetId"))
                           .toString();
        const QJsonObject attached = connection_->Call(
            Str("Target.attachToTarget"), {{Str("targetId"), targetId}, {Str("flatten"), true}}, {},
            Within(deadline, limits::kCall));
        sessionId_ = attached.value(Str("sessionId")).toString();
        connection_->SetPageSession(sessionId_);
        frames_->Watch(sessionId_);
        // Independent set-up calls go out together: one round trip instead of six.
        PendingReply frameTree = PageRequest(Str("Page.getFrameTree"));
        PendingReply setup[] = {
            PageRequest(Str("Page.enable")),
            PageRequest(Str("Inspector.enable")),
            // The switch already keeps scripts off in every frame; this is a second guard.
            PageRequest(Str("Emulation.setScriptExecutionDisabled"), {{Str("value"), true}}),
            PageRequest(Str("Emulation.setScrollbarsHidden"), {{Str("hidden"), true}}),
            connection_->Request(Str("Browser.setDownloadBehavior"), {{Str("behavior"), Str("deny")}}),
            // To hear when the document's own request fails after it started. No
            // response bodies are kept for the inspector.
            PageRequest(Str("Network.enable"), {{Str("maxTotalBufferSize"), 0}, {Str("maxResourceBufferSize"), 0}}),
        };
        tracker_.SetMainFrame(frameTree.Await(Within(deadline, limits::kCall))
                                  .value(Str("frameTree")).toObject()
                                  .value(Str("frame")).toObject()
                                  .value(Str("id")).toString());
        for (PendingReply& reply : setup)
            reply.Await(Within(deadline, limits::kCall));
        Trace("page attached");
    } catch (const ERendererError& error) {
        sessionId_.clear();
        QString message = QString::fromStdString(error.what());
        const QString log = QString::fromStdString(process_->LogTail()).trimmed();
        if (connection_->Failed() && !log.isEmpty())
            message += Str("\nThe browser said:\n") + log;
        throw EStartError(QStringLiteral("Cannot start the web renderer: %1").arg(message).toStdString());
    }
}

QJsonObject ChromiumRenderer::PageCall(const QString& method, const QJsonObject& params, Deadline deadline) {
    return connection_->Call(method, params, sessionId_, Within(deadline, limits::kCall));
}

PendingReply ChromiumRenderer::PageRequest(const QString& method, const QJsonObject& params) {
    return connection_->Request(method, params, sessionId_);
}

namespace {

// The event loop runs until failed() holds, for the crash grace at most.
void AwaitFailure(const std::function<bool()>& failed) {
    QTimer grace;
    grace.setSingleShot(true);
    grace.start(limits::kCrashGrace);
    while (grace.isActive() && !failed())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

}  // namespace

void ChromiumRenderer::AwaitCrashReport() {
    // A browser that dies fails the call in flight first ("Internal error", a broken
    // pipe); its crash report, which says more, follows a moment later.
    AwaitFailure([this] { return Failed(); });
}

bool ChromiumRenderer::Failed() const {
    return !tracker_.LoadError().isEmpty() || !launchError_.isEmpty() || (connection_ && connection_->Failed());
}

void ChromiumRenderer::ThrowIfFailed() const {
    if (const QString& loadError = tracker_.LoadError(); !loadError.isEmpty()) {
        // A browser or renderer that dies aborts the load first and tells of its
        // death a moment later: that is the run's failure, not the address's.
        if (tracker_.LoadErrorBare() && connection_) {
            AwaitFailure([this] { return connection_->Failed(); });
            if (connection_->Failed())
                throw ERendererError(connection_->Failure().toStdString());
        }
        throw ELoadError(loadError.toStdString());
    }
    if (!launchError_.isEmpty())
        throw EStartError(launchError_.toStdString());
    if (connection_ && connection_->Failed())
        throw ERendererError(connection_->Failure().toStdString());
}

void ChromiumRenderer::Navigate(const QString& url, Deadline deadline) {
    tracker_.ClearLoadError();
    if (const QString reason = NoPageReason(url); !reason.isEmpty())
        throw ELoadError(QStringLiteral("Cannot load %1: %2").arg(Short(url), reason).toStdString());
    EnsureReady(deadline);
    StopBlocking();
    connection_->SetMessageLimit(kPageMessageLimit);
    probe_->Start();
    shownUrl_.clear();
    imageSize_ = QSize();
    fontsMissing_ = false;
    worlds_.clear();
    const qint64 navigation = tracker_.Begin(url);
    connection_->Send(Str("Page.navigate"), {{Str("url"), url}}, sessionId_,
                      [this, navigation](const QJsonObject& result, const QString& error) {
                          OnNavigated(navigation, result, error);
                      });
}

void ChromiumRenderer::OnNavigated(qint64 navigation, const QJsonObject& result, const QString& error) {
    if (tracker_.Answered(navigation, result, error, connection_ && connection_->Failed()) && probe_)
        probe_->WatchPage(sessionId_);
}

void ChromiumRenderer::OnEvent(const QString& method, const QJsonObject& params, const QString& sessionId) {
    // The browser tells of a detached page on its own session, naming the page's; a
    // frame of another site that goes away is told of on the page's session.
    if (method == Str("Target.detachedFromTarget") && !sessionId_.isEmpty() &&
        params.value(Str("sessionId")).toString() == sessionId_) {
        connection_->Fail(Str("The web renderer closed the page unexpectedly"));
        return;
    }
    if (sessionId != sessionId_ && !frames_->Owns(sessionId))
        return;
    frames_->OnEvent(method, params);
    if (sessionId != sessionId_)
        return;
    if (method == Str("Inspector.detached"))
        connection_->Fail(Str("The web renderer closed the page unexpectedly"));
    else
        tracker_.OnEvent(method, params);
}

void ChromiumRenderer::BlockNavigations() { tracker_.Block(); }

void ChromiumRenderer::FailDocumentRequests() {
    if (sessionId_.isEmpty() || !connection_ || connection_->Failed())
        return;
    BlockDocumentRequests(*connection_, sessionId_);
}

void ChromiumRenderer::StopBlocking() {
    if (!tracker_.Unblock() || sessionId_.isEmpty() || !connection_ || connection_->Failed())
        return;
    connection_->Send(Str("Fetch.disable"), {}, sessionId_, [](const QJsonObject&, const QString&) {});
}

void ChromiumRenderer::StopLoading() {
    if (sessionId_.isEmpty() || !connection_ || connection_->Failed())
        return;
    tracker_.Stopped();
    connection_->Send(Str("Page.stopLoading"), {}, sessionId_, [](const QJsonObject&, const QString&) {});
}

QString ChromiumRenderer::RootMarkup(Deadline deadline) {
    EnsureReady(deadline);
    const QJsonObject reply = PageCall(
        Str("Runtime.evaluate"),
        {{Str("expression"),
          Str("[document.contentType, document.documentElement ? document.documentElement.outerHTML : '',"
              " document.URL]")},
         {Str("returnByValue"), true}},
        deadline);
    const QJsonArray document = reply.value(Str("result")).toObject().value(Str("value")).toArray();
    if (reply.contains(Str("exceptionDetails")) || document.size() < 2)
        throw ERendererError("The web renderer cannot read the document's markup");
    // The browser shows a PDF document in a viewer of its own, which draws nothing
    // here: a grey page would be no picture of it.
    if (document[0].toString() == Str("application/pdf"))
        throw ELoadError(QStringLiteral("Cannot load %1: the address is a PDF document, which Tarvelo cannot draw")
                             .arg(Short(tracker_.DocumentUrl()))
                             .toStdString());
    shownUrl_ = document.size() > 2 ? document[2].toString() : tracker_.DocumentUrl();
    return document[1].toString();
}

capture::DocumentFacts ChromiumRenderer::Document() const {
    capture::DocumentFacts facts = tracker_.Document();
    facts.url = shownUrl_;
    return facts;
}

QSize ChromiumRenderer::PageExtent(Deadline deadline) {
    EnsureReady(deadline);
    // An image's own document fills the window whatever the image's size.
    if (imageSize_.isValid())
        return imageSize_;
    const QJsonObject size =
        PageCall(Str("Page.getLayoutMetrics"), {}, deadline).value(Str("cssContentSize")).toObject();
    const double width = std::ceil(size.value(Str("width")).toDouble(-1));
    const double height = std::ceil(size.value(Str("height")).toDouble(-1));
    if (width < 0 || height < 0 || width > 2147483647.0 || height > 2147483647.0)
        throw ERendererError("The web renderer cannot measure the page");
    return QSize(int(width), int(height));
}

void ChromiumRenderer::SetViewport(int width, int height, Deadline deadline) {
    EnsureReady(deadline);
    PageCall(Str("Emulation.setDeviceMetricsOverride"),
             {{Str("width"), width}, {Str("height"), height}, {Str("deviceScaleFactor"), 1},
              {Str("mobile"), false}},
             deadline);
    layoutHeight_ = height;
}

bool ChromiumRenderer::ShowRows(int width, int rows, Deadline deadline) {
    try {
        PageCall(Str("Emulation.setDeviceMetricsOverride"),
                 {{Str("width"), width}, {Str("height"), layoutHeight_}, {Str("deviceScaleFactor"), 1},
                  {Str("mobile"), false}, {Str("dontSetVisibleSize"), true}},
                 deadline);
        PageCall(Str("Emulation.setVisibleSize"), {{Str("width"), width}, {Str("height"), rows}}, deadline);
        return true;
    } catch (const EProtocolError&) {
        // A browser without the call says so: each band is then captured beyond the
        // viewport. A browser that does not answer is no such browser: that fails.
        SetViewport(width, layoutHeight_, deadline);
        return false;
    }
}

struct ChromiumRenderer::Fanned {
    QString sessionId;
    PendingReply reply;
};

namespace {

using Fanned = ChromiumRenderer::Fanned;

// Awaits every reply. The page's failure is the step's. A frame of another site
// has a renderer of its own, which may be gone (an error reply) or stuck; either
// way it gets a short while more than the page's and then no more, and holds up no
// picture: its result is then empty.
std::vector<QJsonObject> AwaitAll(std::vector<Fanned>& calls, const QString& pageSession,
                                  const DevToolsConnection& connection, Deadline deadline) {
    std::vector<QJsonObject> results;
    std::optional<Deadline> frames;  // from the first frame's on
    for (Fanned& call : calls) {
        if (call.sessionId == pageSession) {
            results.push_back(call.reply.Await(deadline));
            continue;
        }
        if (!frames)
            frames = deadline.Within(limits::kSettle);
        try {
            results.push_back(call.reply.Await(*frames));
        } catch (const ERendererError&) {
            if (connection.Failed())
                throw;
            results.emplace_back();
        }
    }
    return results;
}

}  // namespace

capture::HeldPage ChromiumRenderer::Hold(Deadline deadline) {
    EnsureReady(deadline);
    // The picture is of the document shown now, in the page and in its frames.
    BlockNavigations();
    worlds_ = frames_->MakeWorlds(deadline);
    // Animations that have just been made start first: held before their start they
    // would be drawn as if they had none.
    std::vector<Fanned> frames;
    for (const FrameWorld& world : worlds_)
        frames.push_back({world.sessionId, Evaluate(world, kTwoFramesOrUnseenScript, true)});
    AwaitSettled(frames, deadline);
    // CSS animations and transitions, and those that start later, stand still at
    // the moment they have reached, in the page and its frames of the same site.
    // Held before the page is readied, it also stops spending its time on them
    // meanwhile. In frames of other sites the running animations are paused.
    std::vector<Fanned> calls;
    calls.push_back({sessionId_, PageRequest(Str("Animation.setPlaybackRate"), {{Str("playbackRate"), 0}})});
    for (const FrameWorld& world : worlds_)
        if (world.sessionId != sessionId_)
            calls.push_back({world.sessionId, Evaluate(world, kPauseAnimationsScript)});
    frames_->HoldFrames(kPauseAnimationsScript);
    // From here the clock goes on again when the value is gone, also when a reply
    // below fails: the browser keeps a held rate for the next page it loads.
    held_ = true;
    capture::HeldPage held([self = QPointer<ChromiumRenderer>(this)] {
        if (self)
            self->Release();
    });
    AwaitAll(calls, sessionId_, *connection_, Within(deadline, limits::kCall));
    Trace("clock held");
    return held;
}

void ChromiumRenderer::Prepare(Deadline deadline) {
    EnsureReady(deadline);
    // No element is drawn in its :hover state: the pointer leaves the page (the
    // headless shell acts as if it rested on the top-left corner). The renderer may
    // take its time to say so (a page of 100,000 animations never does): the move
    // is made all the same, and the picture does not wait for the word.
    std::vector<Fanned> pointer;
    pointer.push_back({sessionId_, PageRequest(Str("Input.dispatchMouseEvent"),
                                               {{Str("type"), Str("mouseMoved")}, {Str("x"), -1}, {Str("y"), -1}})});
    if (worlds_.empty())
        worlds_ = frames_->MakeWorlds(deadline);
    // Every frame's document at once; each renderer takes its own in turn, and ends
    // a script that runs past the limit itself.
    std::vector<Fanned> readied;
    for (const FrameWorld& world : worlds_)
        readied.push_back({world.sessionId, Evaluate(world, kPrepareScript, false, limits::kPrepare)});
    // A document that cannot be readied (a plain XML tree) is drawn as it is; one
    // whose readying ran out of time is no picture of the page.
    std::vector<QJsonObject> replies;
    try {
        replies = AwaitAll(readied, sessionId_, *connection_, Within(deadline, limits::kCall));
    } catch (const EProtocolError& error) {
        if (std::string(error.what()).find("Execution was terminated") == std::string::npos)
            throw;
        throw ERendererError(QStringLiteral("The page could not be readied for its picture within %1 s")
                                 .arg(limits::kPrepare.count() / 1000)
                                 .toStdString());
    }
    std::vector<Fanned> settled;
    for (size_t i = 0; i < replies.size(); ++i) {
        const QString promise = replies[i].value(Str("result")).toObject().value(Str("objectId")).toString();
        if (!replies[i].contains(Str("exceptionDetails")) && !promise.isEmpty())
            settled.push_back({readied[i].sessionId,
                               connection_->Request(Str("Runtime.awaitPromise"), {{Str("promiseObjectId"), promise}},
                                                    readied[i].sessionId)});
    }
    PendingReply facts =
        PageRequest(Str("Runtime.evaluate"), {{Str("expression"), Str(kPageFactsScript)}, {Str("returnByValue"), true}});
    Trace("documents readied");
    AwaitSettled(settled, deadline);
    AwaitSettled(pointer, deadline);
    const QJsonObject page =
        facts.Await(Within(deadline, limits::kCall)).value(Str("result")).toObject().value(Str("value")).toObject();
    const QJsonArray size = page.value(Str("image")).toArray();
    imageSize_ = size.size() == 2 ? QSize(size[0].toInt(), size[1].toInt()) : QSize();
    fontsMissing_ = !page.value(Str("text")).toBool(true);
    Trace("images decoded");
}

PendingReply ChromiumRenderer::Evaluate(const FrameWorld& world, const char* script, bool awaitPromise,
                                        std::chrono::milliseconds limit) {
    QJsonObject params{{Str("expression"), Str(script)}, {Str("contextId"), world.contextId}};
    if (awaitPromise)
        params.insert(Str("awaitPromise"), true);
    if (limit.count() > 0)
        params.insert(Str("timeout"), double(limit.count()));
    return connection_->Request(Str("Runtime.evaluate"), params, world.sessionId);
}

void ChromiumRenderer::AwaitSettled(std::vector<Fanned>& calls, Deadline deadline) {
    // What a frame waits for settles within its frames; one that draws none (out of
    // sight, throttled) is not waited for longer, and holds up no picture.
    const Deadline settling = Within(deadline, limits::kSettle);
    for (Fanned& call : calls) {
        try {
            call.reply.Await(settling);
        } catch (const ERendererError&) {
            if (connection_->Failed())
                throw;
        }
    }
}

void ChromiumRenderer::Release() {
    if (!std::exchange(held_, false) || sessionId_.isEmpty() || !connection_ || connection_->Failed())
        return;
    frames_->ReleaseFrames();
    StopBlocking();
    try {
        std::vector<Fanned> calls;
        calls.push_back({sessionId_, PageRequest(Str("Animation.setPlaybackRate"), {{Str("playbackRate"), 1}})});
        for (const FrameWorld& world : worlds_) {
            if (world.sessionId != sessionId_)
                calls.push_back({world.sessionId, Evaluate(world, kPlayAnimationsScript)});
            calls.push_back({world.sessionId, Evaluate(world, kRestartMediaScript)});
        }
        AwaitAll(calls, sessionId_, *connection_, Deadline::In(limits::kCall));
    } catch (const Exception&) {
        // The picture is complete; a page that cannot go on is left to the next load.
    }
}

std::unique_ptr<capture::BandSequence> ChromiumRenderer::Draw(int width, int height, Deadline deadline) {
    EnsureReady(deadline);
    return DrawBands(*this, width, height, deadline);
}

}  // namespace tarvelo::browser

#include "browser/ChromiumRenderer.h"

#include "browser/ChromiumBands.h"
#include "browser/ChromiumProcess.h"
#include "browser/DevToolsConnection.h"
#include "browser/LivenessProbe.h"
#include "browser/LoadReasons.h"
#include "browser/NavigationTracker.h"
#include "browser/PageFrames.h"
#include "browser/PageHold.h"
#include "browser/PageRequests.h"
#include "browser/PageSession.h"
#include "browser/ScriptGuard.h"
#include "browser/Str.h"
#include "capture/Limits.h"
#include "common/ColorScheme.h"
#include "common/CookieFile.h"
#include "common/Errors.h"
#include "common/ScriptsSetting.h"
#include "common/Trace.h"

#include <QJsonArray>
#include <QPointer>
#include <algorithm>

namespace tarvelo::browser {
namespace {

namespace limits = capture::limits;

}  // namespace

std::unique_ptr<ChromiumProcess> ChromiumRenderer::StartBrowser(StartPage start) {
    Trace("browser start");
    try {
        return std::make_unique<ChromiumProcess>(start);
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
    page_.reset();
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
        requests_ = std::make_unique<PageRequests>(*connection_);
        guard_ = PageScriptsOn() ? std::make_unique<ScriptGuard>(*connection_) : nullptr;
        connection_->SetEventTap([frames = frames_.get(), requests = requests_.get(), guard = guard_.get()](
                                     const QString& method, const QJsonObject& params, const QString& session) {
            // A document request while navigations are blocked is failed at once, and
            // one to the page's origin gets its headers, also in the middle of a step:
            // it waits for nobody's event loop.
            if (method == Str("Fetch.requestPaused"))
                requests->OnPaused(params, session);
            frames->OnArrival(method, params, session);
            if (guard)
                guard->OnArrival(method, params, session);
        });
        probe_ = std::make_unique<LivenessProbe>(*connection_, limits_);
        probe_->WatchGroup(process_->Group());
        connect(connection_.get(), &DevToolsConnection::Event, this, &ChromiumRenderer::OnEvent);
    } catch (const Exception& error) {
        launchError_ = QString::fromStdString(error.what());
        probe_.reset();
        connection_.reset();
        guard_.reset();
        process_.reset();
    }
}

void ChromiumRenderer::Close() {
    if (process_)
        process_->Stop();
    probe_.reset();       // it asks through the connection
    connection_.reset();  // before the frames: its tap tells them
    frames_.reset();
    requests_.reset();
    guard_.reset();
    process_.reset();
    page_.reset();
    contextId_.clear();
    Trace("browser closed");
}

void ChromiumRenderer::FreshPage() {
    freshPages_ = true;
    const QString context = std::exchange(contextId_, {});
    // Cleared first: the page's detachment that follows is no failure.
    page_.reset();
    if (connection_)
        connection_->SetPageSession({});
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

void ChromiumRenderer::NewCapture() {
    // Also when that capture's load had failed before.
    if (connection_ && connection_->Failed())
        Close();
}

void ChromiumRenderer::EnsureReady(Deadline deadline) {
    if (connection_ && connection_->Failed())
        throw ERendererError(connection_->Failure().toStdString());
    if (!connection_ && launchError_.isEmpty())
        Launch();
    if (!launchError_.isEmpty())
        throw EStartError(launchError_.toStdString());
    if (!page_)
        Attach(deadline);
}

void ChromiumRenderer::Attach(Deadline deadline) {
    try {
        Trace("asking the browser");
        const QJsonObject targets =
            connection_->Call(Str("Target.getTargets"), {}, {}, CallDeadline(deadline, limits::kStart));
        Trace("browser answers");
        QString targetId;
        QJsonObject newTarget{{Str("url"), Str("about:blank")}};
        // Cookies stay in memory, in a context of the page's own.
        if (freshPages_ || !Cookies().empty()) {
            contextId_ = connection_->Call(Str("Target.createBrowserContext"), {{Str("disposeOnDetach"), true}}, {},
                                           CallDeadline(deadline, limits::kCall))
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
            targetId = connection_->Call(Str("Target.createTarget"), newTarget, {}, CallDeadline(deadline, limits::kCall))
                           .value(Str("targetId"))
                           .toString();
        const QJsonObject attached = connection_->Call(
            Str("Target.attachToTarget"), {{Str("targetId"), targetId}, {Str("flatten"), true}}, {},
            CallDeadline(deadline, limits::kCall));
        const QString sessionId = attached.value(Str("sessionId")).toString();
        connection_->SetPageSession(sessionId);
        frames_->Watch(sessionId);
        page_ = std::make_shared<PageSession>(*connection_, *frames_, sessionId, limits_);
        const QJsonObject colorScheme{{Str("name"), Str("prefers-color-scheme")},
                                      {Str("value"), Str(ColorSchemeName(PageColorScheme()))}};
        // Independent set-up calls go out together: one round trip instead of seven.
        PendingReply frameTree = page_->Request(Str("Page.getFrameTree"));
        PendingReply setup[] = {
            page_->Request(Str("Page.enable")),
            page_->Request(Str("Inspector.enable")),
            // The switch already keeps scripts off in every frame; this is a second guard.
            page_->Request(Str("Emulation.setScriptExecutionDisabled"), {{Str("value"), !PageScriptsOn()}}),
            page_->Request(Str("Emulation.setScrollbarsHidden"), {{Str("hidden"), true}}),
            // The page's frames answer it too, those in renderers of their own also,
            // and form controls and scroll areas follow where the page allows.
            page_->Request(Str("Emulation.setEmulatedMedia"), {{Str("features"), QJsonArray{colorScheme}}}),
            connection_->Request(Str("Browser.setDownloadBehavior"), {{Str("behavior"), Str("deny")}}),
            // To hear when the document's own request fails after it started. No
            // response bodies are kept for the inspector.
            page_->Request(Str("Network.enable"), {{Str("maxTotalBufferSize"), 0}, {Str("maxResourceBufferSize"), 0}}),
        };
        tracker_.SetMainFrame(frameTree.Await(CallDeadline(deadline, limits::kCall))
                                  .value(Str("frameTree")).toObject()
                                  .value(Str("frame")).toObject()
                                  .value(Str("id")).toString());
        for (PendingReply& reply : setup)
            reply.Await(CallDeadline(deadline, limits::kCall));
        if (guard_)
            guard_->Attach(sessionId, targetId, contextId_, deadline);
        Trace("page attached");
    } catch (const EStartError&) {
        page_.reset();  // the settings' own fault, said as it is
        throw;
    } catch (const ERendererError& error) {
        page_.reset();
        QString message = QString::fromStdString(error.what());
        const QString log = QString::fromStdString(process_->LogTail()).trimmed();
        if (connection_->Failed() && !log.isEmpty())
            message += Str("\nThe browser said:\n") + log;
        throw EStartError(QStringLiteral("Cannot start the web renderer: %1").arg(message).toStdString());
    }
}

void ChromiumRenderer::CatchUp() {
    if (connection_)
        connection_->DeliverNow();
}

bool ChromiumRenderer::Failed() const {
    return !tracker_.LoadError().isEmpty() || !launchError_.isEmpty() || (connection_ && connection_->Failed());
}

void ChromiumRenderer::ThrowIfFailed() const {
    if (const QString& loadError = tracker_.LoadError(); !loadError.isEmpty()) {
        // A browser or renderer that dies aborts the load first and tells of its
        // death a moment later: that is the run's failure, not the address's.
        if (tracker_.LoadErrorBare() && connection_) {
            connection_->AwaitFailure(Deadline::In(limits::kCrashGrace));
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
    requests_->Load(page_->Id(), url, deadline);
    connection_->SetMessageLimit(kPageMessageLimit);
    probe_->Start();
    shownUrl_.clear();
    imageSize_ = QSize();
    fontsMissing_ = false;
    page_->Worlds().clear();
    if (guard_)
        guard_->Begin();
    const qint64 navigation = tracker_.Begin(url);
    connection_->Send(Str("Page.navigate"), {{Str("url"), url}}, page_->Id(),
                      [this, navigation](const QJsonObject& result, const QString& error) {
                          OnNavigated(navigation, result, error);
                      });
}

void ChromiumRenderer::OnNavigated(qint64 navigation, const QJsonObject& result, const QString& error) {
    if (tracker_.Answered(navigation, result, error, connection_ && connection_->Failed()) && probe_ && page_) {
        probe_->WatchPage(page_->Id());
        if (guard_)
            guard_->WatchBusy();
    }
}

void ChromiumRenderer::OnEvent(const QString& method, const QJsonObject& params, const QString& sessionId) {
    // The page's detachment fails the connection as it is read.
    if (!page_ || (sessionId != page_->Id() && !frames_->Owns(sessionId)))
        return;
    frames_->OnEvent(method, params);
    if (sessionId != page_->Id())
        return;
    tracker_.OnEvent(method, params);
}

void ChromiumRenderer::BlockNavigations() { tracker_.Block(); }

void ChromiumRenderer::FailDocumentRequests() {
    if (!page_ || !connection_ || connection_->Failed())
        return;
    requests_->Block(page_->Id());
}

void ChromiumRenderer::StopBlocking() {
    if (!tracker_.Unblock() || !page_ || !connection_ || connection_->Failed())
        return;
    requests_->Unblock();
}

void ChromiumRenderer::StopLoading() {
    if (!page_ || !connection_ || connection_->Failed())
        return;
    tracker_.Stopped();
    connection_->Send(Str("Page.stopLoading"), {}, page_->Id(), [](const QJsonObject&, const QString&) {});
}

QString ChromiumRenderer::RootMarkup(Deadline deadline) {
    EnsureReady(deadline);
    const QJsonObject reply = page_->Call(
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
        page_->Call(Str("Page.getLayoutMetrics"), {}, deadline).value(Str("cssContentSize")).toObject();
    const double width = std::ceil(size.value(Str("width")).toDouble(-1));
    const double height = std::ceil(size.value(Str("height")).toDouble(-1));
    if (width < 0 || height < 0 || width > 2147483647.0 || height > 2147483647.0)
        throw ERendererError("The web renderer cannot measure the page");
    return QSize(int(width), int(height));
}

void ChromiumRenderer::SetViewport(int width, int height, Deadline deadline) {
    EnsureReady(deadline);
    page_->SetViewport(width, height, deadline);
}

capture::HeldPage ChromiumRenderer::Hold(Deadline deadline) {
    EnsureReady(deadline);
    // The picture is of the document shown now, in the page and in its frames.
    BlockNavigations();
    if (guard_)
        guard_->AwaitIdle(deadline);
    // A value that outlives its page lets no later page go.
    return HoldPage(*page_, deadline, [self = QPointer<ChromiumRenderer>(this), page = std::weak_ptr(page_)] {
        if (self && self->page_ && self->page_ == page.lock())
            self->Release();
    });
}

void ChromiumRenderer::Prepare(Deadline deadline) {
    EnsureReady(deadline);
    const ReadiedPage readied = ReadyPage(*page_, deadline);
    imageSize_ = readied.imageSize;
    fontsMissing_ = readied.fontsMissing;
    scriptsWanted_ = readied.scriptsWanted && !PageScriptsOn();
}

capture::Settling ChromiumRenderer::Settle(Deadline::Clock::time_point from) {
    return guard_ ? guard_->Settle(from) : capture::Settling{};
}

QStringList ChromiumRenderer::PageNotices() const {
    QStringList notices;
    if (scriptsWanted_)
        notices.append(QStringLiteral("The page runs scripts, which are off; TARVELO_SCRIPTS=on runs them."));
    if (guard_)
        notices.append(guard_->Notices());
    return notices;
}

void ChromiumRenderer::Release() {
    if (!connection_ || connection_->Failed())
        return;
    StopBlocking();
    ReleasePage(*page_);
}

std::unique_ptr<capture::BandSequence> ChromiumRenderer::Draw(int width, int height, Deadline deadline) {
    EnsureReady(deadline);
    return DrawBands(page_, width, height, deadline);
}

}  // namespace tarvelo::browser

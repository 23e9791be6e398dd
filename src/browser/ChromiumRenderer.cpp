#include "browser/ChromiumRenderer.h"

#include "browser/ChromiumBands.h"
#include "browser/ChromiumProcess.h"
#include "browser/DevToolsConnection.h"
#include "browser/LivenessProbe.h"
#include "browser/PageFrames.h"
#include "browser/PageScripts.h"
#include "browser/Str.h"
#include "capture/Limits.h"
#include "common/Errors.h"
#include "common/ShortAddress.h"
#include "common/Trace.h"
#include "image/PixelSurface.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <sys/stat.h>
#include <vector>

namespace tarvelo::browser {
namespace {

namespace limits = capture::limits;


// An address as a message quotes it.
QString Short(const QString& url) { return QString::fromStdString(ShortAddress(url.toStdString())); }

// The browser's word for a failed load, with what it means for someone who meets it.
QString Explained(const QString& reason, const QString& url) {
    const QString typed = url.trimmed();
    if (reason.startsWith(Str("Cannot navigate to invalid URL"))) {
        static const QStringList kSchemeless = {Str("about:"), Str("data:"), Str("javascript:"), Str("blob:"),
                                                Str("file:")};
        const bool schemeless = !typed.contains(Str("://")) &&
                                std::none_of(kSchemeless.begin(), kSchemeless.end(), [&](const QString& scheme) {
                                    return typed.startsWith(scheme, Qt::CaseInsensitive);
                                });
        return schemeless ? Str("Cannot navigate to invalid URL: an address needs its scheme, as http://example.org/")
                          : reason;
    }
    if (reason == Str("net::ERR_UNSAFE_PORT"))
        return QStringLiteral("net::ERR_UNSAFE_PORT (the browser refuses port %1 as unsafe)").arg(QUrl(typed).port());
    static const std::map<QString, const char*> kMeanings = {
        {Str("net::ERR_NAME_NOT_RESOLVED"), "the host name is not known here"},
        {Str("net::ERR_NAME_RESOLUTION_FAILED"), "the host name could not be looked up"},
        {Str("net::ERR_CONNECTION_REFUSED"), "nothing answers at that address and port"},
        {Str("net::ERR_CONNECTION_RESET"), "the server broke the connection off"},
        {Str("net::ERR_CONNECTION_CLOSED"), "the server closed the connection without an answer"},
        {Str("net::ERR_EMPTY_RESPONSE"), "the server closed the connection without an answer"},
        {Str("net::ERR_CONNECTION_TIMED_OUT"), "the server did not take the connection"},
        {Str("net::ERR_ADDRESS_UNREACHABLE"), "no route leads to that address"},
        {Str("net::ERR_INTERNET_DISCONNECTED"), "this machine has no network"},
        {Str("net::ERR_FILE_NOT_FOUND"), "no such file"},
        {Str("net::ERR_ACCESS_DENIED"), "this user may not read it"},
        {Str("net::ERR_TOO_MANY_REDIRECTS"), "its redirects go round in a circle, or on too long"},
        {Str("net::ERR_SSL_PROTOCOL_ERROR"), "the server's TLS is not what a browser speaks"},
    };
    if (const auto meaning = kMeanings.find(reason); meaning != kMeanings.end())
        return QStringLiteral("%1 (%2)").arg(reason, QString::fromLatin1(meaning->second));
    if (reason.startsWith(Str("net::ERR_CERT_")))
        return QStringLiteral("%1 (the site's certificate is not one this machine trusts for it)").arg(reason);
    return reason;
}

// Why the address is no page the browser could load, told before it is asked to;
// empty when it may be one.
QString NoPageReason(const QString& url) {
    // Chromium's own limit: past it the browser aborts the load with no reason given.
    if (url.toUtf8().size() > qsizetype(capture::kMaxAddress))
        return QStringLiteral("the address is longer than the %1 MiB a browser loads").arg(capture::kMaxAddress >> 20);
    const QUrl address(url.trimmed());
    if (!address.isLocalFile())
        return {};
    // The browser lists a folder with a script, which is off: an empty list would
    // be no picture of it. A device or a socket is no document, and a FIFO would
    // leave the load waiting for a writer.
    struct stat info {};
    if (::stat(QFile::encodeName(address.toLocalFile()).constData(), &info) != 0)
        return {};
    if (S_ISDIR(info.st_mode))
        return Str("the address is a folder, not a page");
    if (S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode))
        return Str("the address is a device, not a page");
    if (S_ISSOCK(info.st_mode))
        return Str("the address is a socket, not a page");
    if (S_ISFIFO(info.st_mode))
        return Str("the file is a FIFO, not a page");
    return {};
}

Deadline Within(Deadline deadline, std::chrono::milliseconds limit) {
    return ChromiumRenderer::CallDeadline(deadline, limit);
}

}  // namespace

Deadline ChromiumRenderer::CallDeadline(Deadline deadline, std::chrono::milliseconds limit) {
    if (deadline.Passed())
        throw ERendererError("The capture did not finish in the time it has");
    return deadline.Within(limit);
}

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
    : capture::Renderer(parent), limits_(limits), launch_(std::move(launch)), started_(std::move(started)) {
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
    blocking_ = false;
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
        mainFrameId_ = frameTree.Await(Within(deadline, limits::kCall))
                           .value(Str("frameTree")).toObject()
                           .value(Str("frame")).toObject()
                           .value(Str("id")).toString();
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
    return !loadError_.isEmpty() || !launchError_.isEmpty() || (connection_ && connection_->Failed());
}

void ChromiumRenderer::ThrowIfFailed() const {
    if (!loadError_.isEmpty()) {
        // A browser or renderer that dies aborts the load first and tells of its
        // death a moment later: that is the run's failure, not the address's.
        if (loadErrorBare_ && connection_) {
            AwaitFailure([this] { return connection_->Failed(); });
            if (connection_->Failed())
                throw ERendererError(connection_->Failure().toStdString());
        }
        throw ELoadError(loadError_.toStdString());
    }
    if (!launchError_.isEmpty())
        throw EStartError(launchError_.toStdString());
    if (connection_ && connection_->Failed())
        throw ERendererError(connection_->Failure().toStdString());
}

void ChromiumRenderer::Navigate(const QString& url, Deadline deadline) {
    loadError_.clear();
    loadErrorBare_ = false;
    if (const QString reason = NoPageReason(url); !reason.isEmpty())
        throw ELoadError(QStringLiteral("Cannot load %1: %2").arg(Short(url), reason).toStdString());
    EnsureReady(deadline);
    StopBlocking();
    connection_->SetMessageLimit(kPageMessageLimit);
    probe_->Start();
    committed_ = false;
    stopped_ = false;
    navigating_ = false;
    scheduledOnly_ = false;
    currentStopped_ = false;
    followed_ = 0;
    documentStatus_ = 0;
    documentStatusText_.clear();
    documentHttp_ = false;
    shownUrl_.clear();
    imageSize_ = QSize();
    fontsMissing_ = false;
    documentRequest_.clear();
    worlds_.clear();
    navigated_ = Deadline::Clock::now();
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
    if (reason == Str("net::ERR_ABORTED"))
        reason = AbortReason(url);
    reason = Explained(reason, url);
    if (!reason.isEmpty()) {
        if (connection_ && connection_->Failed())
            return;  // the connection's failure says more
        FailLoad(QStringLiteral("Cannot load %1: %2").arg(Short(url), reason), reason == Str("net::ERR_ABORTED"));
        return;
    }
    committed_ = true;
    if (probe_)
        probe_->WatchPage(sessionId_);
    // A navigation's request id is its loader id.
    documentRequest_ = result.value(Str("loaderId")).toString();
    documentUrl_ = url;
    // A move within the document (an address that differs only after '#') loads
    // nothing new: the document there is complete already.
    if (result.value(Str("loaderId")).toString().isEmpty())
        emit DocumentComplete();
}

void ChromiumRenderer::FailLoad(const QString& error, bool bare) {
    loadError_ = error;
    loadErrorBare_ = bare;
}

// What the browser's bare net::ERR_ABORTED means for this address, where that can
// be told; else the browser's word.
QString ChromiumRenderer::AbortReason(const QString& url) const {
    const QString scheme = QUrl(url.trimmed()).scheme().toLower();
    if (scheme == Str("javascript"))
        return Str("javascript: addresses run scripts, which are off");
    static const QStringList loadable = {Str("http"), Str("https"), Str("file"), Str("data"), Str("about"),
                                         Str("blob")};
    if (!scheme.isEmpty() && !loadable.contains(scheme))
        return QStringLiteral("%1: addresses cannot be loaded").arg(scheme);
    if (stopped_ && (scheme == Str("http") || scheme == Str("https")))
        // Counted from our own ask, a moment after the load's limit began: up, to its whole second.
        return QStringLiteral("the server sent nothing in %1 s")
            .arg(std::max<long>(1, long(std::ceil(std::chrono::duration<double>(stoppedAfter_).count()))));
    if (stopped_)
        return Str("nothing of it had arrived when its load was stopped at the time limit");
    if (documentStatus_ == 204 || documentStatus_ == 205)
        return QStringLiteral("the server sent no page (HTTP %1)").arg(documentStatus_);
    return Str("net::ERR_ABORTED");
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
    if (method.startsWith(Str("Page.frame"))) {
        OnTopNavigation(method, params);
    } else if (method == Str("Network.loadingFailed")) {
        // The document came in part only (a reset connection, a body shorter than
        // announced): the page as it stands is not the page. A stop we asked for
        // ends it too, and is no failure.
        if (documentRequest_.isEmpty() || params.value(Str("requestId")).toString() != documentRequest_ ||
            !loadError_.isEmpty())
            return;
        if (navigating_ && params.value(Str("errorText")).toString() == Str("net::ERR_ABORTED")) {
            // A later document that never came (no content, blocked or stopped): the
            // page keeps the one it has.
            navigating_ = false;
            if (currentStopped_)
                emit DocumentComplete();
            return;
        }
        if (stopped_)
            return;
        // The first document's refusal is its navigation's own answer.
        if (!committed_)
            return;
        const QString error = params.value(Str("errorText")).toString();
        FailLoad(QStringLiteral("Cannot load %1: %2").arg(Short(documentUrl_), Explained(error, documentUrl_)),
                 error == Str("net::ERR_ABORTED"));
    } else if (method == Str("Network.responseReceived")) {
        if (params.value(Str("type")).toString() == Str("Document") &&
            params.value(Str("frameId")).toString() == mainFrameId_) {
            const QJsonObject response = params.value(Str("response")).toObject();
            documentStatus_ = response.value(Str("status")).toInt();
            documentStatusText_ = response.value(Str("statusText")).toString();
            const QString scheme = QUrl(response.value(Str("url")).toString()).scheme();
            documentHttp_ = scheme == Str("http") || scheme == Str("https");
        }
    } else if (method == Str("Inspector.detached")) {
        connection_->Fail(Str("The web renderer closed the page unexpectedly"));
    }
}

void ChromiumRenderer::OnTopNavigation(const QString& method, const QJsonObject& params) {
    const QJsonObject frame = params.value(Str("frame")).toObject();
    const QString frameId = frame.isEmpty() ? params.value(Str("frameId")).toString() : frame.value(Str("id")).toString();
    // Until our own navigation is answered, what the session tells is of the page before.
    if (frameId != mainFrameId_ || !committed_)
        return;
    if (method == Str("Page.frameStoppedLoading")) {
        // A stop ends the wait only when no later document is on its way: a late
        // stop of the document before must not.
        currentStopped_ = true;
        if (!navigating_)
            emit DocumentComplete();
    } else if (method == Str("Page.frameNavigated")) {
        navigating_ = false;
        currentStopped_ = false;
    } else if (method == Str("Page.frameClearedScheduledNavigation")) {
        // A refresh that was called off before it began: the document stays.
        if (std::exchange(scheduledOnly_, false)) {
            navigating_ = false;
            if (currentStopped_)
                emit DocumentComplete();
        }
    } else if (blocking_) {
        // What begins now fails at its request.
    } else if (method == Str("Page.frameScheduledNavigation")) {
        // A refresh of 0 s is as good as begun: the document it leaves is not the page.
        if (params.value(Str("delay")).toDouble(-1) == 0 && !navigating_)
            navigating_ = scheduledOnly_ = true;
    } else if (method == Str("Page.frameStartedNavigating") &&
               params.value(Str("navigationType")) != Str("sameDocument") &&
               params.value(Str("navigationType")) != Str("historySameDocument")) {
        // A new document (a reload too; a move within the document brings none),
        // followed as a redirect is: it is the one waited for and checked.
        navigating_ = true;
        scheduledOnly_ = false;
        documentRequest_ = params.value(Str("loaderId")).toString();
        documentUrl_ = params.value(Str("url")).toString();
        if (++followed_ >= kMaxFollowed)
            BlockNavigations();
    }
}

void ChromiumRenderer::BlockNavigations() {
    if (std::exchange(blocking_, true) || sessionId_.isEmpty() || !connection_ || connection_->Failed())
        return;
    BlockDocumentRequests(*connection_, sessionId_);
}

void ChromiumRenderer::StopBlocking() {
    if (!std::exchange(blocking_, false) || sessionId_.isEmpty() || !connection_ || connection_->Failed())
        return;
    connection_->Send(Str("Fetch.disable"), {}, sessionId_, [](const QJsonObject&, const QString&) {});
}

void ChromiumRenderer::StopLoading() {
    if (sessionId_.isEmpty() || !connection_ || connection_->Failed())
        return;
    stopped_ = true;
    stoppedAfter_ = Deadline::Clock::now() - navigated_;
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
                             .arg(Short(documentUrl_))
                             .toStdString());
    shownUrl_ = document.size() > 2 ? document[2].toString() : documentUrl_;
    return document[1].toString();
}

namespace {

// HTTP/2 and later carry no reason phrase: the usual one for the codes a page shows.
QString ReasonOf(int status) {
    static const std::map<int, const char*> kReasons = {
        {400, "Bad Request"}, {401, "Unauthorized"}, {403, "Forbidden"}, {404, "Not Found"},
        {405, "Method Not Allowed"}, {408, "Request Timeout"}, {410, "Gone"}, {429, "Too Many Requests"},
        {451, "Unavailable For Legal Reasons"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
        {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"}};
    const auto reason = kReasons.find(status);
    return reason == kReasons.end() ? QString() : QString::fromLatin1(reason->second);
}

}  // namespace

capture::DocumentFacts ChromiumRenderer::Document() const {
    capture::DocumentFacts facts;
    facts.url = shownUrl_;
    if (documentHttp_ && documentStatus_ > 0) {
        facts.status = documentStatus_;
        facts.statusText = documentStatusText_.trimmed().isEmpty() ? ReasonOf(documentStatus_) : documentStatusText_;
    }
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

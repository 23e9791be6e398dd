#include "browser/NavigationTracker.h"

#include "browser/LoadReasons.h"
#include "browser/Str.h"

#include <QUrl>
#include <optional>
#include <utility>

namespace tarvelo::browser {

void NavigationTracker::ClearLoadError() {
    loadError_.clear();
    loadErrorBare_ = false;
}

qint64 NavigationTracker::Begin(const QString& url, Clock::time_point now) {
    ClearLoadError();
    committed_ = false;
    stopped_ = false;
    navigating_ = false;
    scheduledOnly_ = false;
    currentStopped_ = false;
    followed_ = 0;
    documentStatus_ = 0;
    documentStatusText_.clear();
    documentHttp_ = false;
    documentRequest_.clear();
    askedUrl_ = url;
    navigated_ = now;
    return ++navigation_;
}

bool NavigationTracker::Answered(qint64 navigation, const QJsonObject& result, const QString& error,
                                 bool browserFailed) {
    if (navigation != navigation_)
        return false;
    const QString& url = askedUrl_;
    QString reason = error;
    if (reason.isEmpty() && result.value(Str("isDownload")).toBool())
        reason = Str("the address is a download, not a page");
    if (reason.isEmpty())
        reason = result.value(Str("errorText")).toString();
    if (reason == Str("net::ERR_ABORTED"))
        reason = AbortReason(url, stopped_ ? std::optional(stoppedAfter_) : std::nullopt, documentStatus_);
    reason = Explained(reason, url);
    if (!reason.isEmpty()) {
        if (!browserFailed)
            FailLoad(QStringLiteral("Cannot load %1: %2").arg(Short(url), reason), reason == Str("net::ERR_ABORTED"));
        return false;
    }
    committed_ = true;
    // A navigation's request id is its loader id.
    documentRequest_ = result.value(Str("loaderId")).toString();
    documentUrl_ = url;
    // A move within the document (an address that differs only after '#') loads
    // nothing new: the document there is complete already.
    if (documentRequest_.isEmpty())
        Complete();
    return true;
}

void NavigationTracker::Stopped(Clock::time_point now) {
    stopped_ = true;
    stoppedAfter_ = now - navigated_;
}

void NavigationTracker::OnEvent(const QString& method, const QJsonObject& params) {
    if (method.startsWith(Str("Page.frame")))
        OnTopNavigation(method, params);
    else if (method == Str("Network.loadingFailed"))
        OnLoadingFailed(params);
    else if (method == Str("Network.responseReceived"))
        OnResponse(params);
}

void NavigationTracker::OnTopNavigation(const QString& method, const QJsonObject& params) {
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
            Complete();
    } else if (method == Str("Page.frameNavigated")) {
        navigating_ = false;
        currentStopped_ = false;
    } else if (method == Str("Page.frameClearedScheduledNavigation")) {
        // A refresh that was called off before it began: the document stays.
        if (std::exchange(scheduledOnly_, false)) {
            navigating_ = false;
            if (currentStopped_)
                Complete();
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
            Block();
    }
}

void NavigationTracker::OnLoadingFailed(const QJsonObject& params) {
    // The document came in part only (a reset connection, a body shorter than
    // announced): the page as it stands is not the page. A stop we asked for ends
    // it too, and is no failure.
    if (documentRequest_.isEmpty() || params.value(Str("requestId")).toString() != documentRequest_ ||
        !loadError_.isEmpty())
        return;
    if (navigating_ && params.value(Str("errorText")).toString() == Str("net::ERR_ABORTED")) {
        // A later document that never came (no content, blocked or stopped): the
        // page keeps the one it has.
        navigating_ = false;
        if (currentStopped_)
            Complete();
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
}

void NavigationTracker::OnResponse(const QJsonObject& params) {
    if (params.value(Str("type")).toString() != Str("Document") ||
        params.value(Str("frameId")).toString() != mainFrameId_)
        return;
    const QJsonObject response = params.value(Str("response")).toObject();
    documentStatus_ = response.value(Str("status")).toInt();
    documentStatusText_ = response.value(Str("statusText")).toString();
    const QString scheme = QUrl(response.value(Str("url")).toString()).scheme();
    documentHttp_ = scheme == Str("http") || scheme == Str("https");
}

void NavigationTracker::Block() {
    if (!std::exchange(blocking_, true) && hooks_.block)
        hooks_.block();
}

bool NavigationTracker::Unblock() { return std::exchange(blocking_, false); }

capture::DocumentFacts NavigationTracker::Document() const {
    capture::DocumentFacts facts;
    if (documentHttp_ && documentStatus_ > 0) {
        facts.status = documentStatus_;
        facts.statusText = documentStatusText_.trimmed().isEmpty() ? ReasonOf(documentStatus_) : documentStatusText_;
    }
    return facts;
}

void NavigationTracker::FailLoad(const QString& error, bool bare) {
    loadError_ = error;
    loadErrorBare_ = bare;
}

void NavigationTracker::Complete() {
    if (hooks_.complete)
        hooks_.complete();
}

}  // namespace tarvelo::browser

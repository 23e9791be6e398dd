#pragma once
// The top frame's navigations, as the page's session tells of them: when the
// document of the last Navigate is complete, when it failed, and when the page has
// navigated on its own too often. It sends nothing: the renderer asks the browser
// and feeds it what the browser answers and tells.
#include "capture/Renderer.h"
#include "common/Deadline.h"

#include <QJsonObject>
#include <QString>
#include <functional>

namespace tarvelo::browser {

class NavigationTracker {
public:
    using Clock = Deadline::Clock;

    // A page that navigates on its own is followed this many times, then kept.
    static constexpr int kMaxFollowed = 20;

    struct Hooks {
        // The top frame's document of the last navigation is complete.
        std::function<void()> complete;
        // From now no document request of the page may go out: each is to fail as
        // aborted, which leaves the document where it is. Until Unblock.
        std::function<void()> block;
    };

    explicit NavigationTracker(Hooks hooks = {}) : hooks_(std::move(hooks)) {}

    // The page's top frame, whose events are the ones followed.
    void SetMainFrame(const QString& frameId) { mainFrameId_ = frameId; }

    // A Navigate is under way: the failure of the one before is not its own, also
    // when it is refused before the browser is asked.
    void ClearLoadError();
    // The browser is asked to load url now; the number is the one its answer names.
    qint64 Begin(const QString& url, Clock::time_point now = Clock::now());
    // The browser's answer to navigation's Page.navigate. browserFailed: the browser
    // is dead, and its failure says more than the error it gives the navigation.
    // True when the navigation has its document (it is loading or complete).
    bool Answered(qint64 navigation, const QJsonObject& result, const QString& error, bool browserFailed = false);
    // We asked the browser to stop the load, now.
    void Stopped(Clock::time_point now = Clock::now());
    // An event of the page's own session.
    void OnEvent(const QString& method, const QJsonObject& params);

    // Navigations the page begins on its own are no longer followed; the first call
    // (until Unblock) tells hooks.block.
    void Block();
    // They are followed again; true when they were blocked.
    bool Unblock();

    // A later navigation of the top frame is on its way.
    bool Navigating() const { return navigating_; }
    // The load's failure, as a message says it; empty while it has none.
    const QString& LoadError() const { return loadError_; }
    // It said no more than net::ERR_ABORTED, which a death of the browser's that
    // follows explains better.
    bool LoadErrorBare() const { return loadErrorBare_; }
    // The address of the document followed last.
    const QString& DocumentUrl() const { return documentUrl_; }
    // Its HTTP status and reason, where it came over HTTP(S); no address.
    capture::DocumentFacts Document() const;

private:
    void OnTopNavigation(const QString& method, const QJsonObject& params);
    void OnLoadingFailed(const QJsonObject& params);
    void OnResponse(const QJsonObject& params);
    void FailLoad(const QString& error, bool bare);
    void Complete();

    Hooks hooks_;
    QString mainFrameId_;
    QString askedUrl_;                // the address the last navigation asked for
    qint64 navigation_ = 0;           // counts navigations, so a late answer to an old one is ignored
    Clock::time_point navigated_;     // when the last navigation was asked for
    bool stopped_ = false;            // our stop was asked for the last navigation
    Clock::duration stoppedAfter_{};  // and how long after it the stop came
    QString loadError_;
    bool loadErrorBare_ = false;
    QString documentRequest_;      // the network request of the last navigation's document
    QString documentUrl_;          // and its address
    bool committed_ = false;       // the last navigation has its new document
    bool navigating_ = false;      // a later navigation of the top frame is on its way
    bool scheduledOnly_ = false;   // and it is a refresh of 0 s that has not begun yet
    bool currentStopped_ = false;  // the top frame's newest document has stopped loading
    int followed_ = 0;             // navigations of the top frame of its own since Begin
    bool blocking_ = false;        // Block is in force
    int documentStatus_ = 0;       // the HTTP status of the top frame's last document
    QString documentStatusText_;   // and its reason
    bool documentHttp_ = false;    // it came over HTTP(S): file: and data: have no status
};

}  // namespace tarvelo::browser

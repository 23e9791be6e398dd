#pragma once
// The renderer over Chromium: one headless browser, one page, driven over the
// DevTools pipe. The browser is started at construction without waiting for it;
// the first operation waits until the page is attached.
#include "browser/ChromiumProcess.h"
#include "capture/Limits.h"
#include "capture/Renderer.h"

#include <QJsonObject>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace tarvelo::browser {

class DevToolsConnection;
class LivenessProbe;
class PageFrames;
class PendingReply;
struct FrameWorld;

class ChromiumRenderer : public capture::Renderer {
    Q_OBJECT
public:
    // Starts a browser; throws ERendererError when it cannot.
    using Launcher = std::function<std::unique_ptr<BrowserProcess>()>;

    // started: a browser started before the renderer could be made, taken over at
    // once; without one the browser starts at the first operation. launch starts
    // each later one (after a crash): Chromium unless a test gives its own.
    explicit ChromiumRenderer(std::unique_ptr<BrowserProcess> started = nullptr, Launcher launch = {},
                              capture::RendererLimits limits = {}, QObject* parent = nullptr);
    ~ChromiumRenderer() override;

    void Navigate(const QString& url, Deadline deadline) override;
    void StopLoading() override;
    QString RootMarkup(Deadline deadline) override;
    QSize PageExtent(Deadline deadline) override;
    void SetViewport(int width, int height, Deadline deadline) override;
    void Prepare(Deadline deadline) override;
    capture::HeldPage Hold(Deadline deadline) override;
    std::unique_ptr<capture::BandSequence> Draw(int width, int height, Deadline deadline) override;
    bool Navigating() const override { return navigating_; }
    bool FontsMissing() const override { return fontsMissing_; }
    capture::DocumentFacts Document() const override;
    bool Failed() const override;
    void ThrowIfFailed() const override;

    // A page that navigates on its own is followed this many times, then kept.
    static constexpr int kMaxFollowed = 20;

    // Starts a browser for a renderer made later, so that its start overlaps the
    // making of the application and the window; nullptr when it cannot be started
    // (the renderer then tries again and reports why at its first operation).
    static std::unique_ptr<ChromiumProcess> StartBrowser(StartPage start = StartPage::Blank);

    // Closes the browser and removes its profile folder; safe to call twice.
    void Close();

    // From here every page is a run of its own: the page before is closed with its
    // browser context, and the next operation opens a new tab in a new context, so
    // that no cookie, storage or cache goes from one page to the next.
    void FreshPage();

    // A call's own limit, never past the step's deadline, which throws once passed.
    static Deadline CallDeadline(Deadline deadline, std::chrono::milliseconds limit);

    // One request to each of several sessions or worlds, answered together.
    struct Fanned;

private:
    friend class ChromiumBands;

    void Launch();
    void EnsureReady(Deadline deadline);
    void Attach(Deadline deadline);
    // Lets the page's clock go on after Hold; never throws: the picture is done.
    void Release();
    // Runs script in a frame's world; limit: the renderer ends it past that.
    PendingReply Evaluate(const FrameWorld& world, const char* script, bool awaitPromise = false,
                          std::chrono::milliseconds limit = {});
    // Awaits what frames wait for, a short while at most.
    void AwaitSettled(std::vector<Fanned>& calls, Deadline deadline);
    // Makes the view the browser draws rows tall, the layout's viewport staying as
    // SetViewport left it; false where the browser has no such call.
    bool ShowRows(int width, int rows, Deadline deadline);
    QJsonObject PageCall(const QString& method, const QJsonObject& params, Deadline deadline);
    PendingReply PageRequest(const QString& method, const QJsonObject& params = {});
    // After a failed call: lets the browser's crash report arrive, if one comes.
    void AwaitCrashReport();
    void OnEvent(const QString& method, const QJsonObject& params, const QString& sessionId);
    // The top frame's navigations, as the page's session tells of them.
    void OnTopNavigation(const QString& method, const QJsonObject& params);
    // From here no document request of the page or its frames goes out: each fails as
    // aborted, which leaves the document where it is. Until StopBlocking.
    void BlockNavigations();
    void StopBlocking();
    QString AbortReason(const QString& url) const;
    // The load fails with error; bare: the browser said no more than that it was
    // aborted, which a death of the browser's that follows explains better.
    void FailLoad(const QString& error, bool bare);
    void OnNavigated(qint64 navigation, const QString& url, const QJsonObject& result,
                     const QString& error);

    const capture::RendererLimits limits_;
    Launcher launch_;
    std::unique_ptr<BrowserProcess> started_;  // until Launch takes it over
    std::unique_ptr<BrowserProcess> process_;
    std::unique_ptr<DevToolsConnection> connection_;
    std::unique_ptr<LivenessProbe> probe_;  // from the first load on, while the job waits
    std::unique_ptr<PageFrames> frames_;  // the page's frames, those of other sites in their own renderers
    std::vector<FrameWorld> worlds_;      // Tarvelo's world in each of them, made by Prepare
    QString launchError_;
    QString sessionId_;
    QString mainFrameId_;
    bool freshPages_ = false;   // FreshPage was called: each page in a context of its own
    QString contextId_;         // the browser context of the page, where FreshPage made one
    QString loadError_;
    bool loadErrorBare_ = false;  // the browser said no more than net::ERR_ABORTED
    QString documentRequest_;  // the network request of the last navigation's document
    QString documentUrl_;      // and its address
    bool held_ = false;        // Hold stopped the clock and Release has not yet let it go
    bool stopped_ = false;     // StopLoading was asked for the last navigation
    Deadline::Clock::time_point navigated_;      // when the last navigation was asked for
    Deadline::Clock::duration stoppedAfter_{};   // and how long after it the stop came
    int layoutHeight_ = 0;     // the layout viewport's height, as SetViewport set it
    qint64 navigation_ = 0;  // counts Navigate calls, so a late reply of an old one is ignored
    bool committed_ = false; // the last navigation has its new document
    bool navigating_ = false;      // a later navigation of the top frame is on its way
    bool scheduledOnly_ = false;   // and it is a refresh of 0 s that has not begun yet
    bool currentStopped_ = false;  // the top frame's newest document has stopped loading
    int followed_ = 0;             // navigations of the top frame of its own since Navigate
    bool blocking_ = false;        // BlockNavigations is in force
    int documentStatus_ = 0;       // the HTTP status of the top frame's last document
    QString documentStatusText_;   // and its reason
    bool documentHttp_ = false;    // it came over HTTP(S): file: and data: have no status
    QString shownUrl_;             // the address of the document whose markup was read last
    QSize imageSize_;              // the image's, where the page is an image
    bool fontsMissing_ = false;    // the page's text cannot be drawn
};

}  // namespace tarvelo::browser

#pragma once
// The renderer over Chromium: one headless browser, one page, driven over the
// DevTools pipe. The browser is started at construction without waiting for it;
// the first operation waits until the page is attached.
#include "browser/ChromiumProcess.h"
#include "browser/NavigationTracker.h"
#include "capture/Limits.h"
#include "capture/Renderer.h"

#include <QJsonObject>
#include <functional>
#include <memory>

namespace tarvelo::browser {

class DevToolsConnection;
class LivenessProbe;
class PageFrames;
class PageRequests;
class PageSession;
class ScriptGuard;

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

    void NewCapture() override;
    void Navigate(const QString& url, Deadline deadline) override;
    void StopLoading() override;
    QString RootMarkup(Deadline deadline) override;
    QSize PageExtent(Deadline deadline) override;
    void SetViewport(int width, int height, Deadline deadline) override;
    void Prepare(Deadline deadline) override;
    capture::HeldPage Hold(Deadline deadline) override;
    std::unique_ptr<capture::BandSequence> Draw(int width, int height, Deadline deadline) override;
    bool Navigating() const override { return tracker_.Navigating(); }
    bool FontsMissing() const override { return fontsMissing_; }
    capture::DocumentFacts Document() const override;
    capture::Settling Settle(Deadline::Clock::time_point from) override;
    QStringList PageNotices() const override;
    void CatchUp() override;
    bool Failed() const override;
    void ThrowIfFailed() const override;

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

private:
    void Launch();
    void EnsureReady(Deadline deadline);
    void Attach(Deadline deadline);
    // Lets the page's clock go on after Hold; never throws: the picture is done.
    void Release();
    void OnEvent(const QString& method, const QJsonObject& params, const QString& sessionId);
    // From here no document request of the page or its frames goes out: each fails as
    // aborted, which leaves the document where it is. Until StopBlocking.
    void BlockNavigations();
    void StopBlocking();
    // Makes the page's document requests fail, once the tracker blocks navigations.
    void FailDocumentRequests();
    // The browser's answer to the Page.navigate of that navigation.
    void OnNavigated(qint64 navigation, const QJsonObject& result, const QString& error);

    const capture::RendererLimits limits_;
    Launcher launch_;
    std::unique_ptr<BrowserProcess> started_;  // until Launch takes it over
    std::unique_ptr<BrowserProcess> process_;
    std::unique_ptr<DevToolsConnection> connection_;
    std::unique_ptr<LivenessProbe> probe_;  // from the first load on, while the job waits
    std::unique_ptr<PageFrames> frames_;  // the page's frames, those of other sites in their own renderers
    std::unique_ptr<PageRequests> requests_;  // its cookies, headers and blocked documents
    std::unique_ptr<ScriptGuard> guard_;  // with page scripts on: what they may not do, and their settling
    // The attached page; shared with the bands it draws, which may outlive it.
    std::shared_ptr<PageSession> page_;
    QString launchError_;
    bool freshPages_ = false;   // FreshPage was called: each page in a context of its own
    QString contextId_;         // the browser context of the page, where FreshPage made one
    NavigationTracker tracker_;  // the last Navigate's document: complete, failed, followed
    QString shownUrl_;             // the address of the document whose markup was read last
    QSize imageSize_;              // the image's, where the page is an image
    bool fontsMissing_ = false;    // the page's text cannot be drawn
    bool scriptsWanted_ = false;   // the page shows what it says with scripts off, or nothing
};

}  // namespace tarvelo::browser

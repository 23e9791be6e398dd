#pragma once
// The renderer over Chromium: one headless browser, one page, driven over the
// DevTools pipe. The browser is started at construction without waiting for it;
// the first operation waits until the page is attached.
#include "browser/ChromiumProcess.h"
#include "capture/Renderer.h"

#include <QJsonObject>
#include <memory>
#include <utility>
#include <vector>

namespace tarvelo::browser {

class DevToolsConnection;

class ChromiumRenderer : public capture::Renderer {
    Q_OBJECT
public:
    // started: a browser started before the renderer could be made, taken over at
    // once; without one the browser starts at the first operation.
    explicit ChromiumRenderer(std::unique_ptr<ChromiumProcess> started = nullptr, QObject* parent = nullptr);
    ~ChromiumRenderer() override;

    void Navigate(const QString& url) override;
    void StopLoading() override;
    QString RootMarkup() override;
    QSize PageExtent() override;
    void SetViewport(int width, int height) override;
    void Hold() override;
    void Release() override;
    void Draw(int width, int height, const std::function<image::PixelSurface&()>& canvas,
              const std::function<void(int top, int count)>& rowsDone) override;
    QString Failure() const override;

    // Starts a browser for a renderer made later, so that its start overlaps the
    // making of the application and the window; nullptr when it cannot be started
    // (the renderer then tries again and reports why at its first operation).
    static std::unique_ptr<ChromiumProcess> StartBrowser();

    // Closes the browser and removes its profile folder; safe to call twice.
    void Close();

private:
    void Launch();
    void EnsureReady();
    // Makes the view the browser draws rows tall, the layout's viewport staying as
    // SetViewport left it; false where the browser cannot.
    bool ShowRows(int width, int rows);
    // How long a call may wait: its own limit, never past the job's deadline, which
    // throws once passed.
    int WaitMs(int limit) const;
    QJsonObject PageCall(const QString& method, const QJsonObject& params = {});
    QJsonObject Answer(qint64 id, const QString& method);
    void DrawBands(const std::vector<std::pair<int, int>>& bands,
                   const std::function<qint64(const std::pair<int, int>&)>& request,
                   const std::function<image::PixelSurface&()>& canvas,
                   const std::function<void(int top, int count)>& rowsDone);
    // After a failed call: lets the browser's crash report arrive, if one comes.
    void AwaitCrashReport();
    void OnEvent(const QString& method, const QJsonObject& params, const QString& sessionId);
    void OnNavigated(qint64 navigation, const QString& url, const QJsonObject& result,
                     const QString& error);

    std::unique_ptr<ChromiumProcess> started_;  // until Launch takes it over
    std::unique_ptr<ChromiumProcess> process_;
    std::unique_ptr<DevToolsConnection> connection_;
    QString launchError_;
    QString sessionId_;
    QString mainFrameId_;
    QString loadError_;
    QString documentRequest_;  // the network request of the last navigation's document
    QString documentUrl_;      // and its address
    QString heldMedia_;        // the media that Hold stopped, as the page's object id
    bool stopped_ = false;     // StopLoading was asked for the last navigation
    int layoutHeight_ = 0;     // the layout viewport's height, as SetViewport set it
    qint64 navigation_ = 0;  // counts Navigate calls, so a late reply of an old one is ignored
    bool committed_ = false; // the last navigation has its new document
};

}  // namespace tarvelo::browser

#pragma once
// The page as the browser's session on it: what the renderer's steps and the band
// code both ask through. Made when the page is attached, gone with it.
#include "browser/PageFrames.h"
#include "capture/Limits.h"
#include "common/Deadline.h"

#include <QJsonObject>
#include <QPointer>
#include <QString>
#include <chrono>
#include <vector>

namespace tarvelo::browser {

class DevToolsConnection;
class PendingReply;

// A call's own limit, never past the step's deadline, which throws once passed.
Deadline CallDeadline(Deadline deadline, std::chrono::milliseconds limit);

class PageSession {
public:
    PageSession(DevToolsConnection& connection, PageFrames& frames, QString id, capture::RendererLimits limits)
        : connection_(&connection), frames_(frames), id_(std::move(id)), limits_(limits) {}

    // Null once the browser is closed: a band sequence may outlive its page.
    DevToolsConnection* Connection() const { return connection_.data(); }
    const QString& Id() const { return id_; }
    PageFrames& Frames() const { return frames_; }
    const capture::RendererLimits& Limits() const { return limits_; }

    // Tarvelo's world in each frame, made by the hold or the readying.
    std::vector<FrameWorld>& Worlds() { return worlds_; }
    // The first world in the session; null where it has none.
    const FrameWorld* WorldIn(const QString& session) const;

    // The browser is gone or has failed: nothing more can be asked.
    bool Failed() const;

    QJsonObject Call(const QString& method, const QJsonObject& params, Deadline deadline);
    PendingReply Request(const QString& method, const QJsonObject& params = {});
    // A request in another session of the page's (a frame of another site).
    PendingReply RequestIn(const QString& session, const QString& method, const QJsonObject& params);
    // Runs script in a frame's world; limit: the renderer ends it past that.
    PendingReply Evaluate(const FrameWorld& world, const char* script, bool awaitPromise = false,
                          std::chrono::milliseconds limit = {});

    // Asks for the picture's rows [top, top + rows) of the page at width CSS pixels,
    // as PNG in the browser's own text; the rows are device pixels (DeviceScale() a
    // CSS pixel); beyondViewport: drawn past the view, laid out again.
    PendingReply Screenshot(int width, int top, int rows, bool beyondViewport);

    // Lays the page out in a viewport of width x height CSS pixels, drawn at
    // DeviceScale().
    void SetViewport(int width, int height, Deadline deadline);
    // Makes the view the browser draws rows CSS pixels tall, the layout's viewport
    // staying as SetViewport left it; false where the browser has no such call.
    bool ShowRows(int width, int rows, Deadline deadline);
    // The layout viewport's height, as SetViewport set it.
    int LayoutHeight() const { return layoutHeight_; }

    // After a failed call: lets the browser's crash report arrive, if one comes. It
    // reads the connection only, never the window's events.
    void AwaitCrashReport();

private:
    QPointer<DevToolsConnection> connection_;
    PageFrames& frames_;
    const QString id_;
    const capture::RendererLimits limits_;
    std::vector<FrameWorld> worlds_;
    int layoutHeight_ = 0;
};

}  // namespace tarvelo::browser

/*
 * Turns the steps of a capture into DevTools requests on the page's session, or on a frame's own
 * session where a world names one. Call waits for its answer within a deadline, while the request
 * methods hand back a PendingReply for the caller to collect. The viewport methods share
 * layoutHeight_: SetViewport records it and ShowRows lays out with it, so SetViewport has to come
 * first.
 */
#include "browser/PageSession.h"

#include "browser/DevToolsConnection.h"
#include "browser/Str.h"
#include "common/DeviceScale.h"
#include "common/Errors.h"

#include <algorithm>

namespace tarvelo::browser {

namespace limits = capture::limits;

Deadline CallDeadline(Deadline deadline, std::chrono::milliseconds limit) {
    if (deadline.Passed())
        throw ERendererError("The capture did not finish in the time it has");
    return deadline.Within(limit);
}

namespace {

// The QPointer turns null when the connection is destroyed, so each use goes through here and a
// late request ends in an ERendererError, not a null dereference.
DevToolsConnection& Live(const QPointer<DevToolsConnection>& connection) {
    if (!connection)
        throw ERendererError("The web renderer is gone");
    return *connection;
}

}  // namespace

const FrameWorld* PageSession::WorldIn(const QString& session) const {
    // The result points into worlds_ itself, so it holds only until that vector is next changed.
    const auto world = std::find_if(worlds_.begin(), worlds_.end(),
                                    [&](const FrameWorld& w) { return w.sessionId == session; });
    return world == worlds_.end() ? nullptr : &*world;
}

bool PageSession::Failed() const { return !connection_ || connection_->Failed(); }

PendingReply PageSession::RequestIn(const QString& session, const QString& method, const QJsonObject& params) {
    return Live(connection_).Request(method, params, session);
}

QJsonObject PageSession::Call(const QString& method, const QJsonObject& params, Deadline deadline) {
    return Live(connection_).Call(method, params, id_, CallDeadline(deadline, limits::kCall));
}

PendingReply PageSession::Request(const QString& method, const QJsonObject& params) {
    return Live(connection_).Request(method, params, id_);
}

PendingReply PageSession::Evaluate(const FrameWorld& world, const char* script, bool awaitPromise,
                                   std::chrono::milliseconds limit) {
    QJsonObject params{{Str("expression"), Str(script)}, {Str("contextId"), world.contextId}};
    if (awaitPromise)
        params.insert(Str("awaitPromise"), true);
    // A limit of zero, the default, sends no timeout at all.
    if (limit.count() > 0)
        params.insert(Str("timeout"), double(limit.count()));
    return RequestIn(world.sessionId, Str("Runtime.evaluate"), params);
}

PendingReply PageSession::Screenshot(int width, int top, int rows, bool beyondViewport) {
    // The browser draws the clip at its device scale, its top put on the nearest
    // device row: a top of top / scale CSS pixels starts the picture's row top, and
    // bands in device rows meet without a row twice or none.
    const double scale = DeviceScale();
    // Only top and rows are divided, since width is in CSS pixels already. At scale 2, top 301 and
    // rows 200 give y 150.5 and height 100; the division is in double, so the half pixel is kept.
    return Live(connection_).RequestRaw(
        Str("Page.captureScreenshot"),
        {{Str("format"), Str("png")},
         {Str("optimizeForSpeed"), true},
         {Str("captureBeyondViewport"), beyondViewport},
         {Str("fromSurface"), true},
         {Str("clip"), QJsonObject{{Str("x"), 0}, {Str("y"), top / scale}, {Str("width"), width},
                                   {Str("height"), rows / scale}, {Str("scale"), 1}}}},
        id_);
}

void PageSession::SetViewport(int width, int height, Deadline deadline) {
    Call(Str("Emulation.setDeviceMetricsOverride"),
         {{Str("width"), width}, {Str("height"), height}, {Str("deviceScaleFactor"), DeviceScale()},
          {Str("mobile"), false}},
         deadline);
    // Recorded only once the call has returned: if it throws, the last height stays.
    layoutHeight_ = height;
}

bool PageSession::ShowRows(int width, int rows, Deadline deadline) {
    try {
        // With a layout height of 800 and rows of 4000, this keeps the layout at 800 and leaves
        // the visible size alone, for the next call to make it 4000.
        Call(Str("Emulation.setDeviceMetricsOverride"),
             {{Str("width"), width}, {Str("height"), layoutHeight_}, {Str("deviceScaleFactor"), DeviceScale()},
              {Str("mobile"), false}, {Str("dontSetVisibleSize"), true}},
             deadline);
        Call(Str("Emulation.setVisibleSize"), {{Str("width"), width}, {Str("height"), rows}}, deadline);
        return true;
    } catch (const EProtocolError&) {
        // A browser without the call says so: each band is then captured beyond the
        // viewport. A browser that does not answer is no such browser: that fails.
        SetViewport(width, layoutHeight_, deadline);
        return false;
    }
}

void PageSession::AwaitCrashReport() {
    // The wait has a deadline of its own, counted from now, because the failed step's may already
    // have passed.
    if (connection_)
        connection_->AwaitFailure(Deadline::In(limits::kCrashGrace));
}

}  // namespace tarvelo::browser

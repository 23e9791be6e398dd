#pragma once
// With page scripts on, the page's code runs, and none of it may take the run over:
// a dialog is answered at once, a window it opens is closed, the browser denies it
// the location, notifications, camera and microphone, and a script that never yields
// is ended, failing the run. It also watches the page settle (PageQuiet) for the
// job's wait. Made only when the scripts are on: without them nothing here is asked.
#include "browser/DevToolsConnection.h"
#include "browser/PageQuiet.h"
#include "capture/Limits.h"
#include "capture/Renderer.h"
#include "common/Deadline.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <chrono>
#include <optional>
#include <vector>

namespace tarvelo::browser {

class ScriptGuard {
public:
    using Clock = Deadline::Clock;
    // A script that keeps the page's renderer from answering this long is ended: the
    // readying's own limit.
    static constexpr std::chrono::milliseconds kBusyLimit = capture::limits::kPrepare;

    explicit ScriptGuard(DevToolsConnection& connection);

    // The page attached, in its session, as its target (also its top frame), in its
    // browser context (empty: the browser's own). Denies it the permissions, and checks
    // the awaited selector once: EStartError for one the browser reads as none.
    void Attach(const QString& session, const QString& target, const QString& context, Deadline deadline);
    // A document is asked for: the dialogs and windows of the page before are forgotten.
    void Begin();
    // The document has begun in the page's renderer: from here that renderer is asked
    // something every second, and a script that keeps it from answering is ended.
    void WatchBusy();
    // Before the page is held: page scripts stop running (so no new one starts) and
    // the renderer must answer, within what is left of the busy limit; one kept busy
    // by a script ends it, and throws ERendererError saying so.
    void AwaitIdle(Deadline deadline);
    // Each event as it is read, also while a step awaits its calls: a dialog holds up
    // the page's renderer until it is answered.
    void OnArrival(const QString& method, const QJsonObject& params, const QString& sessionId);

    capture::Settling Settle(Clock::time_point from) { return quiet_.Settle(from); }
    // What the page's scripts did that the user should know.
    QStringList Notices() const;

private:
    void Tick();
    // Ends the script, and the run with it.
    void EndBusy();

    DevToolsConnection& connection_;
    PageQuiet quiet_;
    QString page_;
    QString target_;
    bool selectorChecked_ = false;
    // The busy watch: the question in flight and when it went out.
    QTimer timer_;
    PendingReply asked_;
    std::optional<Clock::time_point> askedAt_;
    // The dialogs answered, each by its type, and the windows closed.
    QStringList dialogs_;
    int windows_ = 0;
};

}  // namespace tarvelo::browser

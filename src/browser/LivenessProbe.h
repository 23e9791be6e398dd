#pragma once
// While the job waits in its event loop (for the page, for the delay) it asks the
// browser nothing, so a stopped browser or page renderer would hold the run until
// the wait ends. The probe asks each of them something cheap every second,
// which a live one answers at once even while a server is slow; one that has
// answered nothing for the silence limit fails the connection, saying which.
// Blocking calls have limits of their own: the probe only runs in the event loop.
#include "browser/DevToolsConnection.h"
#include "capture/Limits.h"

#include <QString>
#include <QTimer>
#include <optional>
#include <sys/types.h>

namespace tarvelo::browser {

class LivenessProbe {
public:
    LivenessProbe(DevToolsConnection& connection, const capture::RendererLimits& limits);

    // Asks the browser from now on, and the page's renderer once WatchPage says so.
    void Start();
    // The page's document has begun, in the renderer of this session: it is asked
    // too. Before, it may not exist, and what is sent to it waits for the document:
    // a slow server is no silent renderer.
    void WatchPage(const QString& pageSession);
    // Also watches the browser's GPU process in that process group: it answers
    // nothing of ours, and while the page loads nothing needs it, so a stopped one
    // is told by its state.
    void WatchGroup(pid_t group) { group_ = group; }

private:
    using Clock = Deadline::Clock;

    // One process asked: what it is called in a failure, and how it is asked.
    struct Asked {
        const char* who;
        QString method;
        QString sessionId;
        PendingReply reply;
        Clock::time_point heard;  // alive at least until then
    };

    void Tick();
    // False once it has been silent too long: the connection has failed.
    bool Check(Asked& asked, Clock::time_point now);
    // False once the GPU process has been stopped too long: the connection has failed.
    bool CheckGpu(Clock::time_point now);
    void FailGpu();

    DevToolsConnection& connection_;
    const capture::RendererLimits limits_;
    QTimer timer_;
    pid_t group_ = -1;
    bool pageWatched_ = false;
    std::optional<Clock::time_point> gpuStopped_;  // since when it has been seen stopped
    Asked browser_{"The web renderer's browser process", QStringLiteral("Browser.getVersion"), {}, {}, {}};
    Asked page_{"The web page's renderer", QStringLiteral("Runtime.getIsolateId"), {}, {}, {}};
};

}  // namespace tarvelo::browser

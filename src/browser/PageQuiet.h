#pragma once
// What a page whose scripts run is waited for once its document has completed: its
// network quiet (no request of the page or of its frames in flight, those of frames
// of other sites in their own sessions too, for kQuietTime) and the awaited selector
// matching the top document. Requests are counted as the browser tells of them, from
// the navigation on; the selector is asked in Tarvelo's own world, again and again.
#include "browser/DevToolsConnection.h"
#include "capture/Renderer.h"
#include "common/Deadline.h"

#include <QJsonObject>
#include <QString>
#include <QTimer>
#include <chrono>
#include <map>
#include <set>

namespace tarvelo::browser {

class PageQuiet {
public:
    using Clock = Deadline::Clock;
    static constexpr std::chrono::milliseconds kQuietTime{500};
    // How often the selector is asked while it has not matched.
    static constexpr std::chrono::milliseconds kAskEvery{100};

    explicit PageQuiet(DevToolsConnection& connection);

    // A page attached: its session, and its top frame's id.
    void Watch(const QString& pageSession, const QString& mainFrame);
    // A document is asked for: nothing of the page before is in flight, nor matched.
    void Begin();
    // Each event as it is read, also while a step awaits its calls.
    void OnArrival(const QString& method, const QJsonObject& params, const QString& sessionId);
    // How far the page has settled since from; it asks the page as it goes.
    capture::Settling Settle(Clock::time_point from);

private:
    void Ask();
    // Asks in world_ whether the selector matches.
    void AskInWorld(quint64 generation, Clock::time_point asked);
    void WakeIn(std::chrono::milliseconds after);

    DevToolsConnection& connection_;
    QString page_;
    QString mainFrame_;
    std::set<QString> sessions_;             // the page's, and those of its frames
    // Each request in flight: the session that began it, and its frame and document.
    struct Request {
        QString session;
        QString frame;
        QString loader;
    };
    std::map<QString, Request> inFlight_;
    Clock::time_point lastChange_{};         // when the last request began or ended
    QTimer wake_;                            // ends the job's wait when the answer may change
    // The selector: Tarvelo's world in the top document, and the page's last answer.
    qint64 world_ = 0;
    bool asking_ = false;
    bool found_ = false;
    Clock::time_point askedAt_{};        // when the last question went out
    Clock::time_point answeredAsked_{};  // when the question last answered went out
    quint64 generation_ = 0;             // counts Begin: an answer about the page before is dropped
};

}  // namespace tarvelo::browser

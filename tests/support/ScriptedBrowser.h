#pragma once
// A browser for the renderer's unit tests: the two ends of a DevTools pipe whose
// other ends a thread of its own serves (the renderer blocks on the pipe without
// running the event loop, so the answers must come from elsewhere). It records
// every command, answers each by the rule the test set for its method, and sends
// an event or closes the pipe whenever the test says. Without a rule it answers as
// Chromium does what the renderer needs to attach, load, measure and draw:
//   Target.getTargets       one page target, kTargetId
//   Target.attachToTarget   the session kPageSession
//   Page.getFrameTree       the main frame kMainFrame
//   Page.navigate           that frame and the loader id LoaderId(n) of the n-th navigation
//   Runtime.evaluate        an HTML document of empty markup, as the renderer reads one
//   Page.getLayoutMetrics   a cssContentSize of 800 x 600
//   Page.captureScreenshot  a PNG of the clip's size in BandColour(clip's top)
//   anything else           {}
#include "browser/ChromiumProcess.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QRgb>
#include <QString>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tarvelo::test {

// The one page: its target, the renderer's session on it and its main frame.
inline const QString kTargetId = QStringLiteral("T1");
inline const QString kPageSession = QStringLiteral("S1");
inline const QString kMainFrame = QStringLiteral("F1");

// A command as the renderer sent it.
struct Command {
    qint64 id = -1;
    QString method;
    QJsonObject params;
    QString sessionId;
};

// A document as Runtime.evaluate gives the renderer its type and markup.
inline QJsonObject DocumentValue(const QString& markup) {
    return {{QStringLiteral("type"), QStringLiteral("object")},
            {QStringLiteral("value"), QJsonArray{QStringLiteral("text/html"), markup}}};
}

// A message the browser sends of its own accord.
struct Event {
    QString method;
    QJsonObject params;
    QString sessionId = kPageSession;  // empty: the browser's own session
};

// How a command is answered.
struct Answer {
    enum class Kind { Result, Error, Silence };
    Kind kind = Kind::Result;
    std::optional<QJsonObject> result;  // unset: the usual answer to the command
    QString error;                      // the message of an error reply
    std::vector<Event> before;          // sent just before the reply
    std::vector<Event> after;           // and just after it; also with Silence
    bool thenDie = false;               // the pipe closes after all of it

    static Answer Usual() { return {}; }
    static Answer With(QJsonObject result);
    static Answer Error(QString message);
    static Answer Silence();
    Answer Before(Event event) const;
    Answer After(Event event) const;
    Answer ThenDie() const;
};

class ScriptedBrowser : public browser::BrowserProcess {
public:
    ScriptedBrowser();
    ~ScriptedBrowser() override;
    ScriptedBrowser(const ScriptedBrowser&) = delete;
    ScriptedBrowser& operator=(const ScriptedBrowser&) = delete;

    int TakeReadFd() override;
    int TakeWriteFd() override;
    // Ends the thread and closes the browser's ends; safe to call twice.
    void Stop() override;
    std::string LogTail() const override { return {}; }

    // Every later command of method is answered so.
    void On(const QString& method, Answer answer);
    // Only the next command of method; those after it as before.
    void OnNext(const QString& method, Answer answer);
    // Sent now, after everything sent before.
    void Push(Event event);
    // Answers a command that Silence left unanswered.
    void Reply(qint64 id, Answer answer = Answer::Usual());
    // The browser dies: the pipe closes after what was sent before. It still reads,
    // so a test sees what is sent to a dead browser.
    void Die();

    // Every command sent so far, in order, once the browser has read them all.
    std::vector<Command> Commands() const;
    std::vector<Command> Commands(const QString& method) const;
    // Waits for the count-th command of method; nothing when limit passes first.
    std::optional<Command> WaitFor(const QString& method, int count = 1,
                                   std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

    // The usual loader id of the n-th navigation (from 1): its document's request.
    static QString LoaderId(int navigation);
    // The colour of a usual screenshot, from its clip's top row: each band its own.
    static QRgb BandColour(int top);

private:
    struct Outgoing {
        std::string text;
        bool die = false;
    };

    void Serve();
    // One message from the renderer; out takes what goes back.
    void Handle(const QByteArray& text, std::string& out, bool& dying);
    // Moves what the test sent to out, under the lock.
    void TakeOutbox(std::string& out, bool& dying);
    // The texts of answer to command, under the lock.
    std::vector<std::string> Texts(const Command& command, const Answer& answer) const;
    QJsonObject UsualResult(const Command& command) const;
    void Enqueue(std::vector<Outgoing> items);

    int toRenderer_[2] = {-1, -1};  // the browser writes, the renderer reads
    int toBrowser_[2] = {-1, -1};   // the renderer writes, the browser reads
    int marker_ = -1;               // a second write end, for the markers of Commands()
    int wake_[2] = {-1, -1};        // the test's thread wakes the browser's
    std::thread thread_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Command> commands_;
    std::map<QString, Answer> rules_;
    std::map<QString, std::deque<Answer>> next_;
    std::deque<Outgoing> outbox_;
    mutable qint64 markersSent_ = 0;
    qint64 markersRead_ = 0;
    bool stopping_ = false;
};

}  // namespace tarvelo::test
